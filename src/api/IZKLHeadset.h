// The headset's object interfaces for C++ callers, each extending the one before: IZKLHeadset (the
// public operations), IZKLHeadsetResearch (research images and gaze) and IZKLHeadsetInternal (the
// runtime's own tools). Make one with Zirk::GetZKLHeadset and free it by deleting the interface pointer.
// The order of the virtual operations is part of the interface and never changes.
#pragma once

#include "api/ZirkTypes.h"
#include "RuntimeCommon/Enums.h"
#include "RuntimeCommon/Optional.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Defined without the #ifndef guard that the compositor header uses. Including both headers still
// compiles only because a macro may be redefined with exactly the same replacement text, so the
// two definitions must stay identical.
#define ZIRK_EXPORT __attribute__((visibility("default")))

namespace Zirk {

// The explicit numbers and the fixed 32-bit underlying type keep each enumerator's value the same
// in every build, so it can be stored in or compared with a plain std::int32_t.
enum class HealthStatus : std::int32_t { None = 0, Ok = 1, Uncalibrated = 2, Stale = 3, Unavailable = 4, Error = 5 };

// Filled by GetSystemHealth. The headset, position and eye tracking each get a status field and an
// error field, while the position camera and the eye tracker get only a status; all eight are
// plain 32-bit integers rather than an enum type.
struct SystemHealth {
    std::int32_t headsetStatus;
    std::int32_t headsetError;
    std::int32_t positionStatus;
    std::int32_t positionError;
    std::int32_t eyeTrackingStatus;
    std::int32_t eyeTrackingError;
    std::int32_t positionCameraStatus;
    std::int32_t eyeTrackerStatus;
};

// Returned by value from TickCalibration, one record per call, so the caller holds its own copy.
struct CalibrationTick {
    bool shouldStop;
    float x;
    float y;
    float z;
    float scale;
};

// The Gaze record's 64 auxiliary bytes, unchanged.
struct GazeAuxiliaryData {
    // Wrapped in a struct because a C++ function cannot return a bare array; GetGazeAuxiliaryData
    // returns this by value, so the caller gets its own 64-byte copy.
    std::uint8_t bytes[64];
};

// The trailing numbers count the virtual operations in declaration order, destructor included. The
// derived interfaces continue the count, IZKLHeadsetResearch from 36 and IZKLHeadsetInternal from
// 41, so an operation can be added only after slot 62 without moving any other.
class IZKLHeadset {
public:
    // IZKLHeadsetInternal adds a two-argument overload at slot 41; this one stays at slot 0.
    virtual EZKL_ErrorCode Initialise(Zirk_ClientCapabilities capabilities) = 0;                     // 0
    virtual EZKL_ErrorCode IsHardwareConnected(bool* connected) = 0;                                 // 1
    virtual EZKL_ErrorCode IsHardwareReady(bool* ready) = 0;                                         // 2
    virtual EZKL_ErrorCode CheckSoftwareVersions() = 0;                                              // 3
    virtual EZKL_ErrorCode GetSoftwareVersions(Zirk_Versions* versions) = 0;                         // 4
    virtual EZKL_ErrorCode GetGazeVector(Zirk_Eye eye, Zirk_GazeVector* gaze) = 0;                   // 5
    virtual EZKL_ErrorCode GetGazeVectors(Zirk_GazeVector* left, Zirk_GazeVector* right) = 0;        // 6
    virtual EZKL_ErrorCode GetGazeConvergence(Zirk_GazeConvergenceData* convergence) = 0;            // 7
    virtual EZKL_ErrorCode GetGazeVectors2D(Zirk_Vec2* left, Zirk_Vec2* right) = 0;                  // 8
    virtual EZKL_ErrorCode CheckEyesClosed(Zirk_Eye* closed) = 0;                                    // 9
    virtual EZKL_ErrorCode CheckEyesTracked(Zirk_Eye* tracked) = 0;                                  // 10
    virtual EZKL_ErrorCode IsEyeTrackingEnabled(bool* enabled) = 0;                                  // 11
    virtual EZKL_ErrorCode IsEyeTrackingCalibrated(bool* calibrated) = 0;                            // 12
    virtual EZKL_ErrorCode IsEyeTrackingCalibrating(bool* calibrating) = 0;                          // 13
    virtual EZKL_ErrorCode IsEyeTrackingReady(bool* ready) = 0;                                      // 14
    virtual EZKL_ErrorCode IsMotionReady(bool* ready) = 0;                                           // 15
    virtual EZKL_ErrorCode TareOrientationSensor() = 0;                                              // 16
    virtual EZKL_ErrorCode IsPositionReady(bool* ready) = 0;                                         // 17
    virtual EZKL_ErrorCode TarePositionSensors() = 0;                                                // 18
    virtual EZKL_ErrorCode GetHmdPose(Zirk_Pose* pose) = 0;                                          // 19
    virtual EZKL_ErrorCode GetPoseByIndex(int index, Zirk_Pose* pose) = 0;                           // 20
    virtual EZKL_ErrorCode GetProjectionMatricesLH(float zNear, float zFar, Zirk_Matrix44* left,
                                                   Zirk_Matrix44* right) = 0;                        // 21
    virtual EZKL_ErrorCode GetProjectionMatricesRH(float zNear, float zFar, Zirk_Matrix44* left,
                                                   Zirk_Matrix44* right) = 0;                        // 22
    virtual EZKL_ErrorCode GetRawProjectionValues(Zirk_ProjectionParams* left, Zirk_ProjectionParams* right) = 0;  // 23
    virtual EZKL_ErrorCode GetEyeToHeadMatrices(Zirk_Matrix44* left, Zirk_Matrix44* right) = 0;      // 24
    // Sits among the operations rather than first, so it takes slot 25 and
    // TriggerOnePointCalibration follows at 26; moving it would renumber every later slot.
    virtual ~IZKLHeadset() = default;                                                                // 25
    virtual EZKL_ErrorCode TriggerOnePointCalibration() = 0;                                         // 26
    virtual EZKL_ErrorCode ManualDriftCorrection3D(Zirk_Vec3 point) = 0;                             // 27
    virtual EZKL_ErrorCode GetIOD(float* iod) = 0;                                                   // 28
    virtual EZKL_ErrorCode GetSystemHealth(SystemHealth* health, bool probe) = 0;                    // 29
    virtual EZKL_ErrorCode EnsureEyeTrackingCalibrationAndWait() = 0;                                // 30
    virtual EZKL_ErrorCode EnsureEyeTrackingCalibration() = 0;                                       // 31
    virtual EZKL_ErrorCode StartEyeTrackingCalibration(bool restartIfRunning) = 0;                   // 32
    virtual EZKL_ErrorCode StopEyeTrackingCalibration() = 0;                                         // 33
    virtual EZKL_ErrorCode WaitForNextEyeFrame() = 0;                                                // 34
    virtual EZKL_ErrorCode GetHardwareInfo(Zirk_HeadsetHardwareInfo* info) = 0;                      // 35

    // Frees the memory of a headset deleted through any of its interfaces, with the allocator that made it.
    ZIRK_EXPORT static void operator delete(void* pointer);
    // Not marked ZIRK_EXPORT, unlike operator delete; callers take headsets from GetZKLHeadset
    // rather than allocating them.
    static void* operator new(std::size_t size);
};

// Its first operation is slot 36, directly after GetHardwareInfo at 35.
class IZKLHeadsetResearch : public IZKLHeadset {
public:
    virtual EZKL_ErrorCode RegisterCapabilities(Zirk_ResearchCapabilities capabilities) = 0;         // 36
    virtual EZKL_ErrorCode UnregisterCapabilities(Zirk_ResearchCapabilities capabilities) = 0;       // 37
    virtual EZKL_ErrorCode GetEyeImageData(Zirk_BitmapImage* image) = 0;                             // 38
    virtual EZKL_ErrorCode GetPositionImageData(Zirk_BitmapImage* image) = 0;                        // 39
    virtual EZKL_ErrorCode GetGaze(Zirk_ResearchGaze* gaze) = 0;                                     // 40
};

class IZKLHeadsetInternal : public IZKLHeadsetResearch {
public:
    using IZKLHeadset::Initialise;
    // The using-declaration above keeps the one-argument Initialise of slot 0 callable through an
    // IZKLHeadsetInternal pointer; without it this overload would hide the base one.
    virtual EZKL_ErrorCode Initialise(Zirk_ClientCapabilities capabilities, bool isInternal) = 0;    // 41
    // Several operations of this interface return void, bool or a record rather than an
    // EZKL_ErrorCode, so unlike the public operations they give the caller no error code.
    virtual void AddRegistration(EZKL_DataType type) = 0;                                            // 42
    virtual void RemoveRegistration(EZKL_DataType type) = 0;                                         // 43
    virtual Zirk_ClientCapabilities GetClientCapabilities(bool isInternal) = 0;                      // 44
    virtual EZKL_ErrorCode StartFullCalibration(bool restart) = 0;                                   // 45
    virtual void StopFullCalibration() = 0;                                                          // 46
    virtual void StartCalibration() = 0;                                                             // 47
    virtual void StopCalibration() = 0;                                                              // 48
    virtual bool IsCalibrating() = 0;                                                                // 49
    virtual CalibrationTick TickCalibration(float tickTime) = 0;                                     // 50
    virtual GazeAuxiliaryData GetGazeAuxiliaryData() = 0;                                            // 51
    virtual bool IsEyeTrackingActive() = 0;                                                          // 52
    virtual void SetNeedsDirectScreenAccess(bool needed) = 0;                                        // 53
    virtual EZKL_ErrorCode GetCurrentProfile(int* profileId) = 0;                                    // 54
    virtual EZKL_ErrorCode SetProfile(int profileId) = 0;                                            // 55
    // Each of the seven recording and playback operations works on the one VideoType it is given.
    virtual void StartRecording(VideoType type, RecordingOptions options) = 0;                       // 56
    virtual void stopRecording(VideoType type) = 0;                                                  // 57
    virtual Util::Optional<RecordingState> getRecordingState(VideoType type) = 0;                    // 58
    // std::string and the Util::Optional results cross the virtual interface by value, so caller
    // and library must be built against the same layout of those types.
    virtual void startPlaying(VideoType type, std::string filePath, bool flag) = 0;                  // 59
    virtual void pausePlaying(VideoType type) = 0;                                                   // 60
    virtual void stopPlaying(VideoType type) = 0;                                                    // 61
    virtual Util::Optional<PlayingState> getPlayingState(VideoType type) = 0;                        // 62
};

// A new, uninitialised headset; null (and one Error line) when it cannot be made. Never throws.
ZIRK_EXPORT IZKLHeadset* GetZKLHeadset();

}  // namespace Zirk
