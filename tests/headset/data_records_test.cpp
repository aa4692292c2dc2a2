// The record layouts read as the service writes them: values put into a byte buffer at the listed offsets,
// little-endian byte by byte as a peer in any language would, come out of the matching fields.

#include "headset/DataRecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Widens the raw bit pattern of a float so float fields go through the same exact uint64
// comparison as integer fields. Comparing bits rather than float values catches any change in a
// byte. For example, 1.0f gives 0x3F800000.
std::uint64_t floatBits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One field: where the service puts it, how wide it is, the value, and how the client reads it back.
template <class Record>
struct Field {
    const char* name;
    std::size_t offset;
    // Only the low `width` bytes of `value` are written, so a value must fit its width or its
    // upper bytes are lost.
    std::size_t width;  // bytes
    std::uint64_t value;
    // Widens the client's field to uint64 so the result can be compared with `value`.
    std::function<std::uint64_t(const Record&)> read;
};

// Writes every field into a buffer the size of the record (the rest holds a filler byte), copies the buffer
// into a record as the client does, and reads each field back.
template <class Record>
void expectFieldsRead(const std::vector<Field<Record>>& fields) {
    // Bytes that no field lists keep the filler. A read from a wrong offset then meets 0xA5 bytes
    // instead of zeros, which would match the small values too easily.
    std::vector<std::uint8_t> bytes(sizeof(Record), 0xA5);
    for (const auto& f : fields) {
        // In a void helper, ASSERT_LE returns at once. A field that overruns the record therefore
        // stops the whole check before any byte is written past the buffer.
        ASSERT_LE(f.offset + f.width, bytes.size()) << f.name;
        // Least significant byte first. For example, 1005 (0x3ED) with width 4 becomes ED 03 00 00
        // at its offset.
        for (std::size_t i = 0; i < f.width; ++i) bytes[f.offset + i] = static_cast<std::uint8_t>(f.value >> (8 * i));
    }
    // Kept on the heap because the image records are close to half a megabyte and a megabyte. The
    // memcpy then overwrites every byte of it.
    auto record = std::make_unique<Record>();
    std::memcpy(record.get(), bytes.data(), bytes.size());
    // The field name and offset in the message point straight at the layout entry that differs.
    for (const auto& f : fields) EXPECT_EQ(f.read(*record), f.value) << f.name << " at " << f.offset;
}

}  // namespace

TEST(DataRecords, HeadsetStateFieldsSitAtTheirOffsets) {
    using R = SZKL_HeadsetState;
    expectFieldsRead<R>({
        {"error", 0, 4, 1005, [](const R& r) { return static_cast<std::uint64_t>(r.error); }},
        {"serviceTime", 8, 8, 0x0102030405060708, [](const R& r) { return static_cast<std::uint64_t>(r.serviceTime); }},
        {"eyeTrackerConnected", 37, 1, 1, [](const R& r) { return r.eyeTrackerConnected; }},
        {"eyeTrackerReady", 38, 1, 2, [](const R& r) { return r.eyeTrackerReady; }},
        {"positionTrackerConnected", 39, 1, 3, [](const R& r) { return r.positionTrackerConnected; }},
        {"positionCameraReady", 40, 1, 4, [](const R& r) { return r.positionCameraReady; }},
        {"headsetConnected", 41, 1, 5, [](const R& r) { return r.headsetConnected; }},
        {"hardwareReady", 42, 1, 6, [](const R& r) { return r.hardwareReady; }},
        {"firmwareVersion", 44, 4, 0xDEADBEEF, [](const R& r) { return r.firmwareVersion; }},
        {"tooOldHeadsetConnected", 52, 1, 7, [](const R& r) { return r.tooOldHeadsetConnected; }},
        {"eyeTrackingEnabled", 96, 1, 8, [](const R& r) { return r.eyeTrackingEnabled; }},
        {"eyeTrackingCalibrating", 97, 1, 9, [](const R& r) { return r.eyeTrackingCalibrating; }},
        {"eyeTrackingCalibrated", 98, 1, 10, [](const R& r) { return r.eyeTrackingCalibrated; }},
        {"lastEyeDataTime", 104, 8, 0x1112131415161718,
         [](const R& r) { return static_cast<std::uint64_t>(r.lastEyeDataTime); }},
        {"motionReady", 128, 1, 11, [](const R& r) { return r.motionReady; }},
        {"positionReady", 129, 1, 12, [](const R& r) { return r.positionReady; }},
        {"profileId", 132, 4, 42, [](const R& r) { return static_cast<std::uint64_t>(r.profileId); }},
        {"lastPositionDataTime", 136, 8, 0x2122232425262728,
         [](const R& r) { return static_cast<std::uint64_t>(r.lastPositionDataTime); }},
    });
}

// Only signed fields read all-ones bytes as -1. An unsigned serviceTime or error would come out as
// a large positive value and fail.
TEST(DataRecords, NegativeTimesAndCodesReadAsSignedValues) {
    using R = SZKL_HeadsetState;
    std::vector<std::uint8_t> bytes(sizeof(R), 0);
    // serviceTime is the eight bytes at offset 8, and error is the four bytes at offset 0.
    std::memset(bytes.data() + 8, 0xFF, 8);  // -1
    std::memset(bytes.data() + 0, 0xFF, 4);
    // Left uninitialised on purpose, since the memcpy fills all of it from the zeroed buffer.
    R record;
    std::memcpy(&record, bytes.data(), sizeof record);
    EXPECT_EQ(record.serviceTime, -1);
    EXPECT_EQ(record.error, -1);
}

TEST(DataRecords, PoseRecordAndEveryEntrySitAtTheirOffsets) {
    using R = SZKL_PoseRecord;
    std::vector<Field<R>> fields = {
        {"error", 0, 4, 7, [](const R& r) { return static_cast<std::uint64_t>(r.error); }},
        {"id", 8, 8, 0x0A0B0C0D0E0F1011, [](const R& r) { return r.id; }},
        {"timestamp", 48, 8, 0x1F2F3F4F5F6F7F8F, [](const R& r) { return r.timestamp; }},
    };
    // The three pose entries are checked in place, at the same relative offsets inside each one.
    for (std::size_t e = 0; e < 3; ++e) {
        // Entries start at byte 84 and are 232 bytes apart. Entry 2, for example, starts at 84 +
        // 464 = 548.
        const std::size_t base = 84 + 232 * e;
        // The scale makes each entry's values differ, so reading the wrong entry fails. For
        // example, entry 1 has position x = 2.5f at 84 + 232 + 80 = 396.
        const float k = static_cast<float>(e + 1);
        using Member = const float* (*)(const SZKL_PoseEntry&);
        const auto floatField = [&](const char* name, std::size_t offset, float value, Member at) {
            fields.push_back({name, base + offset, 4, floatBits(value),
                              [e, at](const R& r) { return floatBits(*at(r.entries[e])); }});
        };
        floatField("orientation w", 12, 0.5f * k, [](const SZKL_PoseEntry& p) { return &p.orientation[3]; });
        floatField("position x", 80, 1.25f * k, [](const SZKL_PoseEntry& p) { return &p.position[0]; });
        floatField("position z", 88, -2.5f * k, [](const SZKL_PoseEntry& p) { return &p.position[2]; });
        floatField("velocity x", 140, 3.0f * k, [](const SZKL_PoseEntry& p) { return &p.velocity[0]; });
        floatField("acceleration y", 156, 4.0f * k, [](const SZKL_PoseEntry& p) { return &p.acceleration[1]; });
        floatField("angularVelocity z", 172, 5.0f * k, [](const SZKL_PoseEntry& p) { return &p.angularVelocity[2]; });
        floatField("angularAcceleration x", 176, 6.0f * k,
                   [](const SZKL_PoseEntry& p) { return &p.angularAcceleration[0]; });
        floatField("orientation2 x", 192, 7.0f * k, [](const SZKL_PoseEntry& p) { return &p.orientation2[0]; });
        floatField("standingHeight", 212, 1.75f * k, [](const SZKL_PoseEntry& p) { return &p.standingHeight; });
        // `tracked` is a single byte at 189 inside each entry, holding 1, 2 or 3.
        fields.push_back({"tracked", base + 189, 1, e + 1, [e](const R& r) { return r.entries[e].tracked; }});
    }
    expectFieldsRead<R>(fields);
}

TEST(DataRecords, GazeRecordEyeBlocksAndSharedPartSitAtTheirOffsets) {
    using R = SZKL_GazeRecord;
    // The right-eye offsets are 632 plus the matching left-eye offset, so the two eye blocks are
    // 632 bytes apart. For example, the flags are at 628 and 1260.
    std::vector<Field<R>> fields = {
        {"left gazePoint2D x", 548, 4, floatBits(-0.5f), [](const R& r) { return floatBits(r.left.gazePoint2D[0]); }},
        {"left gazeVector z", 572, 4, floatBits(0.75f), [](const R& r) { return floatBits(r.left.gazeVector[2]); }},
        {"left flags", 628, 1, 0x20, [](const R& r) { return r.left.flags; }},
        {"right gazePoint2D y", 632 + 552, 4, floatBits(0.25f),
         [](const R& r) { return floatBits(r.right.gazePoint2D[1]); }},
        {"right gazeVector x", 632 + 564, 4, floatBits(-1.0f),
         [](const R& r) { return floatBits(r.right.gazeVector[0]); }},
        {"right flags", 632 + 628, 1, 0x21, [](const R& r) { return r.right.flags; }},
        {"convergenceOrigin x", 1276, 4, floatBits(1.5f), [](const R& r) { return floatBits(r.convergenceOrigin[0]); }},
        {"convergenceDirection z", 1296, 4, floatBits(2.5f),
         [](const R& r) { return floatBits(r.convergenceDirection[2]); }},
        {"convergenceDistance", 1300, 4, floatBits(3.5f), [](const R& r) { return floatBits(r.convergenceDistance); }},
        {"error", 1304, 4, 1003, [](const R& r) { return static_cast<std::uint64_t>(r.error); }},
        {"timestamp", 1312, 8, 0x0102030405060708, [](const R& r) { return r.timestamp; }},
        {"id", 1320, 8, 0x8070605040302010, [](const R& r) { return r.id; }},
        {"pupilDilation", 1328, 4, floatBits(0.1f), [](const R& r) { return floatBits(r.pupilDilation); }},
        {"iod", 1336, 4, floatBits(63.5f), [](const R& r) { return floatBits(r.iod); }},
        {"ipd", 1340, 4, floatBits(62.0f), [](const R& r) { return floatBits(r.ipd); }},
        {"auxiliary first", 1344, 1, 0xC1, [](const R& r) { return r.auxiliary[0]; }},
        {"auxiliary last", 1407, 1, 0xC2, [](const R& r) { return r.auxiliary[63]; }},
        {"pupilRadiusLeft", 1408, 4, floatBits(1.9f), [](const R& r) { return floatBits(r.pupilRadiusLeft); }},
        {"pupilRadiusRight", 1412, 4, floatBits(2.1f), [](const R& r) { return floatBits(r.pupilRadiusRight); }},
        {"attentionFlags", 1416, 1, 0x01, [](const R& r) { return r.attentionFlags; }},
    };
    expectFieldsRead<R>(fields);
}

TEST(DataRecords, MetricsRecordSitsAtItsOffsetsAndTheIodFloatIsElement12OfTheRightMatrix) {
    using R = SZKL_MetricsRecord;
    // error sits at 8 here, not at 0 as in the other records. Each projection array holds four
    // floats, at 12 and 28. Each eyeToHead matrix holds sixteen floats, at 44 and 108.
    expectFieldsRead<R>({
        {"error", 8, 4, 2000, [](const R& r) { return static_cast<std::uint64_t>(r.error); }},
        {"projectionLeft left", 12, 4, floatBits(-1.2f), [](const R& r) { return floatBits(r.projectionLeft[0]); }},
        {"projectionLeft bottom", 24, 4, floatBits(-1.1f), [](const R& r) { return floatBits(r.projectionLeft[3]); }},
        {"projectionRight left", 28, 4, floatBits(-1.0f), [](const R& r) { return floatBits(r.projectionRight[0]); }},
        {"eyeToHeadLeft 0", 44, 4, floatBits(1.0f), [](const R& r) { return floatBits(r.eyeToHeadLeft[0]); }},
        {"eyeToHeadLeft 12", 44 + 48, 4, floatBits(-0.032f), [](const R& r) { return floatBits(r.eyeToHeadLeft[12]); }},
        {"eyeToHeadRight 12", 156, 4, floatBits(0.032f), [](const R& r) { return floatBits(r.eyeToHeadRight[12]); }},
        {"eyeToHeadRight 15", 108 + 60, 4, floatBits(1.0f), [](const R& r) { return floatBits(r.eyeToHeadRight[15]); }},
    });
}

// frameTime and frameTimeCheck differ by one, so reading one field in place of the other fails.
template <class R>
std::vector<Field<R>> imageFields(std::size_t imageBytes, std::size_t recordSize) {
    return {
        {"frameTime", 0, 8, 0x0000018C2A3B4C5D, [](const R& r) { return r.frameTime; }},
        {"error", 8, 4, 1002, [](const R& r) { return static_cast<std::uint64_t>(r.error); }},
        {"imageSize", 24, 4, imageBytes, [](const R& r) { return r.imageSize; }},
        {"image first byte ('B' of the BMP header)", 28, 1, 'B', [](const R& r) { return r.image[0]; }},
        {"image last byte", 28 + imageBytes - 1, 1, 0x7E, [imageBytes](const R& r) { return r.image[imageBytes - 1]; }},
        {"frameTimeCheck", recordSize - 8, 8, 0x0000018C2A3B4C5E, [](const R& r) { return r.frameTimeCheck; }},
    };
}

TEST(DataRecords, ImageRecordsCarryTheirTimeAtBothEnds) {
    // Pins both record sizes, so a layout change that moves frameTimeCheck shows here even if the
    // constants move with it.
    EXPECT_EQ(sizeof(SZKL_EyeImageRecord), 460936u);
    EXPECT_EQ(sizeof(SZKL_PositionImageRecord), 921736u);
    // The offset bound in expectFieldsRead also checks that the constants fit inside the record.
    expectFieldsRead(imageFields<SZKL_EyeImageRecord>(Zirk::kEyeImageBytes, Zirk::kEyeImageRecordSize));
    expectFieldsRead(imageFields<SZKL_PositionImageRecord>(Zirk::kPositionImageBytes, Zirk::kPositionImageRecordSize));
}
