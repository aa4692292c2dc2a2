// The headset object: construction, destruction, the factory and the deleter.
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

namespace Zirk {

ZKLHeadset::ZKLHeadset() : requester_("Headset", "RUNTIME_IPC_PORT") {
    LogLine(LogSeverity::Debug, "Creating ZKLHeadset object (") << static_cast<const void*>(this) << ")";
    HeadsetRegistry()->insert(this);
}

ZKLHeadset::~ZKLHeadset() {
    try {
        // Leave the registry first, so that nobody borrows a headset that is being taken apart.
        HeadsetRegistry()->erase(this);
        LogLine(LogSeverity::Debug, "Destroying ZKLHeadset object (") << static_cast<const void*>(this) << ")";
        std::shared_ptr<HeartbeatSharedData> shared;
        {
            std::lock_guard<std::mutex> lock(initMutex_);
            shared = heartbeat_;
        }
        if (shared) {
            // A beat in progress ends first; no beat starts afterwards.
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->running = false;
        }
        auto registrations = registrations_.lock();
        if (!registrations->empty()) {
            registrations->clear();
            syncRegistrations(false, std::move(registrations));
        }
        positionImageBuffer_.reset();
        eyeImageBuffer_.reset();
    } catch (...) {
        LogLine(LogSeverity::Error, "~ZKLHeadset: ") << currentExceptionText();
    }
}

IZKLHeadset* GetZKLHeadset() {
    try {
        return new ZKLHeadset();
    } catch (...) {
        LogLine(LogSeverity::Error, "GetZKLHeadset failed: ") << currentExceptionText();
        return nullptr;
    }
}

void* IZKLHeadset::operator new(std::size_t size) { return ::operator new(size); }
void IZKLHeadset::operator delete(void* pointer) { ::operator delete(pointer); }

void ZKLHeadset::SetNeedsDirectScreenAccess(bool needed) {
    if (isInitialised()) {
        LogLine(LogSeverity::Error, "SetNeedsDirectScreenAccess can only be used before Initialise");
        return;
    }
    needsDirectScreenAccess_ = needed;
}

// The reading operations and commands below arrive with the next step of the headset client.
namespace {
constexpr EZKL_ErrorCode kNotYet = EZKL_ErrorCode::Code_NotImplementedYet;
}

EZKL_ErrorCode ZKLHeadset::IsHardwareConnected(bool*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::IsHardwareReady(bool*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::CheckSoftwareVersions() { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetSoftwareVersions(Zirk_Versions*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetGazeVector(Zirk_Eye, Zirk_GazeVector*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetGazeVectors(Zirk_GazeVector*, Zirk_GazeVector*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetGazeConvergence(Zirk_GazeConvergenceData*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetGazeVectors2D(Zirk_Vec2*, Zirk_Vec2*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::CheckEyesClosed(Zirk_Eye*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::CheckEyesTracked(Zirk_Eye*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::IsEyeTrackingEnabled(bool*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::IsEyeTrackingCalibrated(bool*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::IsEyeTrackingCalibrating(bool*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::IsEyeTrackingReady(bool*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::IsMotionReady(bool*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::TareOrientationSensor() { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::IsPositionReady(bool*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::TarePositionSensors() { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetHmdPose(Zirk_Pose*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetPoseByIndex(int, Zirk_Pose*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetProjectionMatricesLH(float, float, Zirk_Matrix44*, Zirk_Matrix44*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetProjectionMatricesRH(float, float, Zirk_Matrix44*, Zirk_Matrix44*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetRawProjectionValues(Zirk_ProjectionParams*, Zirk_ProjectionParams*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetEyeToHeadMatrices(Zirk_Matrix44*, Zirk_Matrix44*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::TriggerOnePointCalibration() { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::ManualDriftCorrection3D(Zirk_Vec3) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetIOD(float*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetSystemHealth(SystemHealth*, bool) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::EnsureEyeTrackingCalibrationAndWait() { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::EnsureEyeTrackingCalibration() { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::StartEyeTrackingCalibration(bool) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::StopEyeTrackingCalibration() { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::WaitForNextEyeFrame() { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetHardwareInfo(Zirk_HeadsetHardwareInfo*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::RegisterCapabilities(Zirk_ResearchCapabilities) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::UnregisterCapabilities(Zirk_ResearchCapabilities) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetEyeImageData(Zirk_BitmapImage*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetPositionImageData(Zirk_BitmapImage*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::GetGaze(Zirk_ResearchGaze*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::StartFullCalibration(bool) { return kNotYet; }
void ZKLHeadset::StopFullCalibration() {}
void ZKLHeadset::StartCalibration() {}
void ZKLHeadset::StopCalibration() {}
bool ZKLHeadset::IsCalibrating() { return false; }
CalibrationTick ZKLHeadset::TickCalibration(float) { return CalibrationTick{}; }
GazeAuxiliaryData ZKLHeadset::GetGazeAuxiliaryData() { return GazeAuxiliaryData{}; }
bool ZKLHeadset::IsEyeTrackingActive() { return false; }
EZKL_ErrorCode ZKLHeadset::GetCurrentProfile(int*) { return kNotYet; }
EZKL_ErrorCode ZKLHeadset::SetProfile(int) { return kNotYet; }
void ZKLHeadset::StartRecording(VideoType, RecordingOptions) {}
void ZKLHeadset::stopRecording(VideoType) {}
Util::Optional<RecordingState> ZKLHeadset::getRecordingState(VideoType) { return {}; }
void ZKLHeadset::startPlaying(VideoType, std::string, bool) {}
void ZKLHeadset::pausePlaying(VideoType) {}
void ZKLHeadset::stopPlaying(VideoType) {}
Util::Optional<PlayingState> ZKLHeadset::getPlayingState(VideoType) { return {}; }

}  // namespace Zirk
