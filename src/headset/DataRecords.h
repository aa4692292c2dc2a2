#pragma once
// Byte layouts of the records the runtime service keeps in its data-stream mappings, one fixed-size record
// per stream, little-endian. The client copies a whole record out of the view and reads the copy; bytes it
// does not read are named reserved* and carried along unchanged.
//
// Every field sits at its natural alignment, so the structs need no packing (and their fields can be
// passed by pointer); the asserts below pin every size and offset the client relies on.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the data-stream records are little-endian and are read in place"
#endif
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4, "records hold 32-bit IEEE floats");

namespace Zirk {

// Record sizes under protocol version 18.
constexpr std::size_t kHeadsetStateRecordSize = 184;
constexpr std::size_t kHeadsetStateRecordSizeBeforeV14 = 168;  // protocol versions below 14; never used here
constexpr std::size_t kPoseRecordSize = 784;                   // Orientation and Position streams
constexpr std::size_t kGazeRecordSize = 1440;
constexpr std::size_t kMetricsRecordSize = 512;
constexpr std::size_t kEyeImageRecordSize = 460936;
constexpr std::size_t kPositionImageRecordSize = 921736;

// A BMP file: 54-byte header and 460800 (eye) or 921600 (position) bytes of pixels.
constexpr std::size_t kEyeImageBytes = 460854;
constexpr std::size_t kPositionImageBytes = 921654;

// Bit 5 of SZKL_EyeGaze::flags: the eye is closed.
constexpr std::uint8_t kEyeClosedFlag = 0x20;
// Bit 0 of SZKL_GazeRecord::attentionFlags: fixation or pursuit rather than a saccade.
constexpr std::uint8_t kAttendingFlag = 0x01;

}  // namespace Zirk

// Times are values of the service's clock; the client only compares their differences.
struct SZKL_HeadsetState {
    std::int32_t error;  // EZKL_ErrorCode of the record, 0 when valid
    std::uint8_t reserved0[4];
    std::int64_t serviceTime;
    std::uint8_t reserved1[21];
    std::uint8_t eyeTrackerConnected;
    std::uint8_t eyeTrackerReady;
    std::uint8_t positionTrackerConnected;
    std::uint8_t positionCameraReady;
    std::uint8_t headsetConnected;
    std::uint8_t hardwareReady;
    std::uint8_t reserved2[1];
    std::uint32_t firmwareVersion;  // 0 when no headset is connected
    std::uint8_t reserved3[4];
    std::uint8_t tooOldHeadsetConnected;
    std::uint8_t reserved4[43];
    std::uint8_t eyeTrackingEnabled;
    std::uint8_t eyeTrackingCalibrating;
    std::uint8_t eyeTrackingCalibrated;
    std::uint8_t reserved5[5];
    std::int64_t lastEyeDataTime;
    std::uint8_t reserved6[16];
    std::uint8_t motionReady;
    std::uint8_t positionReady;
    std::uint8_t reserved7[2];
    std::int32_t profileId;
    std::int64_t lastPositionDataTime;  // 0 when there never was any position data
    std::uint8_t reserved8[40];
};

struct SZKL_PoseEntry {
    float orientation[4];  // quaternion x, y, z, w
    std::uint8_t reserved0[64];
    float position[3];
    std::uint8_t reserved1[48];
    float velocity[3];
    float acceleration[3];
    float angularVelocity[3];
    float angularAcceleration[3];
    std::uint8_t reserved2[1];
    std::uint8_t tracked;  // 0: not tracked
    std::uint8_t reserved3[2];
    float orientation2[4];  // never read; reset together with orientation
    std::uint8_t reserved4[4];
    float standingHeight;  // before the floor offset
    std::uint8_t reserved5[16];
};

// The layout of both the Orientation and the Position stream.
struct SZKL_PoseRecord {
    std::int32_t error;
    std::uint8_t reserved0[4];
    std::uint64_t id;  // frame counter
    std::uint8_t reserved1[32];
    std::uint64_t timestamp;  // capture time, microseconds
    std::uint8_t reserved2[28];
    SZKL_PoseEntry entries[3];  // entry 0 is the headset
    std::uint8_t reserved3[4];
};

struct SZKL_EyeGaze {
    std::uint8_t reserved0[548];
    float gazePoint2D[2];  // on the eye's screen, -1..1, bottom-left (-1, -1)
    std::uint8_t reserved1[8];
    float gazeVector[3];  // unit vector from the eye centre, eye-relative
    std::uint8_t reserved2[52];
    std::uint8_t flags;  // Zirk::kEyeClosedFlag
    std::uint8_t reserved3[3];
};

struct SZKL_GazeRecord {
    SZKL_EyeGaze left;
    SZKL_EyeGaze right;
    std::uint8_t reserved0[12];
    float convergenceOrigin[3];
    float convergenceDirection[3];
    float convergenceDistance;
    std::int32_t error;
    std::uint8_t reserved1[4];
    std::uint64_t timestamp;  // capture time, milliseconds
    std::uint64_t id;         // frame counter
    float pupilDilation;
    std::uint8_t reserved2[4];
    float iod;  // millimetres
    float ipd;  // millimetres
    std::uint8_t auxiliary[64];  // passed out whole, not interpreted
    float pupilRadiusLeft;       // millimetres
    float pupilRadiusRight;      // millimetres
    std::uint8_t attentionFlags;  // Zirk::kAttendingFlag
    std::uint8_t reserved3[23];
};

struct SZKL_MetricsRecord {
    std::uint8_t reserved0[8];
    std::int32_t error;
    float projectionLeft[4];   // frustum tangents at distance 1: left, right, top, bottom
    float projectionRight[4];
    float eyeToHeadLeft[16];   // element 12 is the x translation
    float eyeToHeadRight[16];  // the interocular distance is twice its element 12
    std::uint8_t reserved1[340];
};

// The service writes frameTimeCheck after the image: a copy whose two times differ was torn.
template <std::size_t ImageBytes>
struct SZKL_ImageRecord {
    std::uint64_t frameTime;  // capture time, milliseconds
    std::int32_t error;
    std::uint8_t reserved0[4];
    std::uint8_t reserved1[8];
    std::uint32_t imageSize;  // valid bytes in image; not checked against its length
    std::uint8_t image[ImageBytes];  // a complete BMP file
    std::uint8_t reserved2[40];
    std::uint8_t padding[6];
    std::uint64_t frameTimeCheck;
};

using SZKL_EyeImageRecord = SZKL_ImageRecord<Zirk::kEyeImageBytes>;
using SZKL_PositionImageRecord = SZKL_ImageRecord<Zirk::kPositionImageBytes>;

// The layouts, as the service writes them.

static_assert(std::is_standard_layout_v<SZKL_HeadsetState> && std::is_trivially_copyable_v<SZKL_HeadsetState>);
static_assert(sizeof(SZKL_HeadsetState) == Zirk::kHeadsetStateRecordSize);
static_assert(offsetof(SZKL_HeadsetState, error) == 0);
static_assert(offsetof(SZKL_HeadsetState, serviceTime) == 8);
static_assert(offsetof(SZKL_HeadsetState, eyeTrackerConnected) == 37);
static_assert(offsetof(SZKL_HeadsetState, eyeTrackerReady) == 38);
static_assert(offsetof(SZKL_HeadsetState, positionTrackerConnected) == 39);
static_assert(offsetof(SZKL_HeadsetState, positionCameraReady) == 40);
static_assert(offsetof(SZKL_HeadsetState, headsetConnected) == 41);
static_assert(offsetof(SZKL_HeadsetState, hardwareReady) == 42);
static_assert(offsetof(SZKL_HeadsetState, firmwareVersion) == 44);
static_assert(offsetof(SZKL_HeadsetState, tooOldHeadsetConnected) == 52);
static_assert(offsetof(SZKL_HeadsetState, eyeTrackingEnabled) == 96);
static_assert(offsetof(SZKL_HeadsetState, eyeTrackingCalibrating) == 97);
static_assert(offsetof(SZKL_HeadsetState, eyeTrackingCalibrated) == 98);
static_assert(offsetof(SZKL_HeadsetState, lastEyeDataTime) == 104);
static_assert(offsetof(SZKL_HeadsetState, motionReady) == 128);
static_assert(offsetof(SZKL_HeadsetState, positionReady) == 129);
static_assert(offsetof(SZKL_HeadsetState, profileId) == 132);
static_assert(offsetof(SZKL_HeadsetState, lastPositionDataTime) == 136);

static_assert(std::is_standard_layout_v<SZKL_PoseEntry> && std::is_trivially_copyable_v<SZKL_PoseEntry>);
static_assert(sizeof(SZKL_PoseEntry) == 232);
static_assert(offsetof(SZKL_PoseEntry, orientation) == 0);
static_assert(offsetof(SZKL_PoseEntry, position) == 80);
static_assert(offsetof(SZKL_PoseEntry, velocity) == 140);
static_assert(offsetof(SZKL_PoseEntry, acceleration) == 152);
static_assert(offsetof(SZKL_PoseEntry, angularVelocity) == 164);
static_assert(offsetof(SZKL_PoseEntry, angularAcceleration) == 176);
static_assert(offsetof(SZKL_PoseEntry, tracked) == 189);
static_assert(offsetof(SZKL_PoseEntry, orientation2) == 192);
static_assert(offsetof(SZKL_PoseEntry, standingHeight) == 212);

static_assert(std::is_standard_layout_v<SZKL_PoseRecord> && std::is_trivially_copyable_v<SZKL_PoseRecord>);
static_assert(sizeof(SZKL_PoseRecord) == Zirk::kPoseRecordSize);
static_assert(offsetof(SZKL_PoseRecord, error) == 0);
static_assert(offsetof(SZKL_PoseRecord, id) == 8);
static_assert(offsetof(SZKL_PoseRecord, timestamp) == 48);
static_assert(offsetof(SZKL_PoseRecord, entries) == 84);

static_assert(std::is_standard_layout_v<SZKL_EyeGaze> && std::is_trivially_copyable_v<SZKL_EyeGaze>);
static_assert(sizeof(SZKL_EyeGaze) == 632);
static_assert(offsetof(SZKL_EyeGaze, gazePoint2D) == 548);
static_assert(offsetof(SZKL_EyeGaze, gazeVector) == 564);
static_assert(offsetof(SZKL_EyeGaze, flags) == 628);

static_assert(std::is_standard_layout_v<SZKL_GazeRecord> && std::is_trivially_copyable_v<SZKL_GazeRecord>);
static_assert(sizeof(SZKL_GazeRecord) == Zirk::kGazeRecordSize);
static_assert(offsetof(SZKL_GazeRecord, left) == 0);
static_assert(offsetof(SZKL_GazeRecord, right) == 632);
static_assert(offsetof(SZKL_GazeRecord, convergenceOrigin) == 1276);
static_assert(offsetof(SZKL_GazeRecord, convergenceDirection) == 1288);
static_assert(offsetof(SZKL_GazeRecord, convergenceDistance) == 1300);
static_assert(offsetof(SZKL_GazeRecord, error) == 1304);
static_assert(offsetof(SZKL_GazeRecord, timestamp) == 1312);
static_assert(offsetof(SZKL_GazeRecord, id) == 1320);
static_assert(offsetof(SZKL_GazeRecord, pupilDilation) == 1328);
static_assert(offsetof(SZKL_GazeRecord, iod) == 1336);
static_assert(offsetof(SZKL_GazeRecord, ipd) == 1340);
static_assert(offsetof(SZKL_GazeRecord, auxiliary) == 1344);
static_assert(sizeof(SZKL_GazeRecord::auxiliary) == 64);
static_assert(offsetof(SZKL_GazeRecord, pupilRadiusLeft) == 1408);
static_assert(offsetof(SZKL_GazeRecord, pupilRadiusRight) == 1412);
static_assert(offsetof(SZKL_GazeRecord, attentionFlags) == 1416);

static_assert(std::is_standard_layout_v<SZKL_MetricsRecord> && std::is_trivially_copyable_v<SZKL_MetricsRecord>);
static_assert(sizeof(SZKL_MetricsRecord) == Zirk::kMetricsRecordSize);
static_assert(offsetof(SZKL_MetricsRecord, error) == 8);
static_assert(offsetof(SZKL_MetricsRecord, projectionLeft) == 12);
static_assert(offsetof(SZKL_MetricsRecord, projectionRight) == 28);
static_assert(offsetof(SZKL_MetricsRecord, eyeToHeadLeft) == 44);
static_assert(offsetof(SZKL_MetricsRecord, eyeToHeadRight) == 108);
static_assert(offsetof(SZKL_MetricsRecord, eyeToHeadRight) + 12 * sizeof(float) == 156);

template <class Record, std::size_t ImageBytes, std::size_t RecordSize>
constexpr bool imageRecordLayoutHolds() {
    static_assert(std::is_standard_layout_v<Record> && std::is_trivially_copyable_v<Record>);
    static_assert(sizeof(Record) == RecordSize);
    static_assert(offsetof(Record, frameTime) == 0);
    static_assert(offsetof(Record, error) == 8);
    static_assert(offsetof(Record, reserved0) == 12);
    static_assert(offsetof(Record, reserved1) == 16);
    static_assert(offsetof(Record, imageSize) == 24);
    static_assert(offsetof(Record, image) == 28);
    static_assert(sizeof(Record::image) == ImageBytes);
    static_assert(offsetof(Record, reserved2) == 28 + ImageBytes);
    static_assert(offsetof(Record, frameTimeCheck) == RecordSize - 8);
    return true;
}
static_assert(imageRecordLayoutHolds<SZKL_EyeImageRecord, Zirk::kEyeImageBytes, Zirk::kEyeImageRecordSize>());
static_assert(
    imageRecordLayoutHolds<SZKL_PositionImageRecord, Zirk::kPositionImageBytes, Zirk::kPositionImageRecordSize>());
static_assert(offsetof(SZKL_EyeImageRecord, frameTimeCheck) == 460928);
static_assert(offsetof(SZKL_PositionImageRecord, frameTimeCheck) == 921728);
static_assert(offsetof(SZKL_EyeImageRecord, reserved2) == 460882);
static_assert(offsetof(SZKL_PositionImageRecord, reserved2) == 921682);
