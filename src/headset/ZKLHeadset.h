#pragma once
// Zirk::ZKLHeadset: the application's connection to the runtime service, behind the headset interfaces.
// It owns a request queue to the service, the set of data streams the application wants, the views of
// those streams, the eye-frame signal and the link to its heartbeat thread.

#include "api/IZKLHeadset.h"
#include "headset/DataRecords.h"

#include "RuntimeCommon/Exclusive.h"
#include "RuntimeCommon/RemoteRequester.h"
#include "RuntimeCommon/SharedMemory.h"
#include "RuntimeCommon/SyncSignal.h"

#include "ZirkRPC.pb.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace Zirk {

class ZKLHeadset;

// Shared by a headset and its heartbeat thread; lives until both have let go.
struct HeartbeatSharedData {
    std::mutex mutex;
    ZKLHeadset* headset;
    bool running = true;
};

constexpr std::int32_t kProtocolVersion = 18;
constexpr std::int64_t kCommandTimeoutMs = 100;

using RegistrationSet = std::set<EZKL_DataType>;
// Held by the one sync that runs at a time (see syncRegistrations).
using SyncLock = std::unique_lock<std::mutex>;

// Bytes of a stream's record under a protocol version; throws "GetStorageSize unhandled: " + type.
std::size_t GetStorageSize(EZKL_DataType type, std::int32_t protocolVersion);

class ZKLHeadset final : public IZKLHeadsetInternal {
public:
    ZKLHeadset();
    ~ZKLHeadset() override;

    // IZKLHeadset
    EZKL_ErrorCode Initialise(Zirk_ClientCapabilities capabilities) override;
    EZKL_ErrorCode IsHardwareConnected(bool* connected) override;
    EZKL_ErrorCode IsHardwareReady(bool* ready) override;
    EZKL_ErrorCode CheckSoftwareVersions() override;
    EZKL_ErrorCode GetSoftwareVersions(Zirk_Versions* versions) override;
    EZKL_ErrorCode GetGazeVector(Zirk_Eye eye, Zirk_GazeVector* gaze) override;
    EZKL_ErrorCode GetGazeVectors(Zirk_GazeVector* left, Zirk_GazeVector* right) override;
    EZKL_ErrorCode GetGazeConvergence(Zirk_GazeConvergenceData* convergence) override;
    EZKL_ErrorCode GetGazeVectors2D(Zirk_Vec2* left, Zirk_Vec2* right) override;
    EZKL_ErrorCode CheckEyesClosed(Zirk_Eye* closed) override;
    EZKL_ErrorCode CheckEyesTracked(Zirk_Eye* tracked) override;
    EZKL_ErrorCode IsEyeTrackingEnabled(bool* enabled) override;
    EZKL_ErrorCode IsEyeTrackingCalibrated(bool* calibrated) override;
    EZKL_ErrorCode IsEyeTrackingCalibrating(bool* calibrating) override;
    EZKL_ErrorCode IsEyeTrackingReady(bool* ready) override;
    EZKL_ErrorCode IsMotionReady(bool* ready) override;
    EZKL_ErrorCode TareOrientationSensor() override;
    EZKL_ErrorCode IsPositionReady(bool* ready) override;
    EZKL_ErrorCode TarePositionSensors() override;
    EZKL_ErrorCode GetHmdPose(Zirk_Pose* pose) override;
    EZKL_ErrorCode GetPoseByIndex(int index, Zirk_Pose* pose) override;
    EZKL_ErrorCode GetProjectionMatricesLH(float zNear, float zFar, Zirk_Matrix44* left, Zirk_Matrix44* right) override;
    EZKL_ErrorCode GetProjectionMatricesRH(float zNear, float zFar, Zirk_Matrix44* left, Zirk_Matrix44* right) override;
    EZKL_ErrorCode GetRawProjectionValues(Zirk_ProjectionParams* left, Zirk_ProjectionParams* right) override;
    EZKL_ErrorCode GetEyeToHeadMatrices(Zirk_Matrix44* left, Zirk_Matrix44* right) override;
    EZKL_ErrorCode TriggerOnePointCalibration() override;
    EZKL_ErrorCode ManualDriftCorrection3D(Zirk_Vec3 point) override;
    EZKL_ErrorCode GetIOD(float* iod) override;
    EZKL_ErrorCode GetSystemHealth(SystemHealth* health, bool probe) override;
    EZKL_ErrorCode EnsureEyeTrackingCalibrationAndWait() override;
    EZKL_ErrorCode EnsureEyeTrackingCalibration() override;
    EZKL_ErrorCode StartEyeTrackingCalibration(bool restartIfRunning) override;
    EZKL_ErrorCode StopEyeTrackingCalibration() override;
    EZKL_ErrorCode WaitForNextEyeFrame() override;
    EZKL_ErrorCode GetHardwareInfo(Zirk_HeadsetHardwareInfo* info) override;

    // IZKLHeadsetResearch
    EZKL_ErrorCode RegisterCapabilities(Zirk_ResearchCapabilities capabilities) override;
    EZKL_ErrorCode UnregisterCapabilities(Zirk_ResearchCapabilities capabilities) override;
    EZKL_ErrorCode GetEyeImageData(Zirk_BitmapImage* image) override;
    EZKL_ErrorCode GetPositionImageData(Zirk_BitmapImage* image) override;
    EZKL_ErrorCode GetGaze(Zirk_ResearchGaze* gaze) override;

    // IZKLHeadsetInternal
    EZKL_ErrorCode Initialise(Zirk_ClientCapabilities capabilities, bool isInternal) override;
    void AddRegistration(EZKL_DataType type) override;
    void RemoveRegistration(EZKL_DataType type) override;
    Zirk_ClientCapabilities GetClientCapabilities(bool isInternal) override;
    EZKL_ErrorCode StartFullCalibration(bool restart) override;
    void StopFullCalibration() override;
    void StartCalibration() override;
    void StopCalibration() override;
    bool IsCalibrating() override;
    CalibrationTick TickCalibration(float tickTime) override;
    GazeAuxiliaryData GetGazeAuxiliaryData() override;
    bool IsEyeTrackingActive() override;
    void SetNeedsDirectScreenAccess(bool needed) override;
    EZKL_ErrorCode GetCurrentProfile(int* profileId) override;
    EZKL_ErrorCode SetProfile(int profileId) override;
    void StartRecording(VideoType type, RecordingOptions options) override;
    void stopRecording(VideoType type) override;
    Util::Optional<RecordingState> getRecordingState(VideoType type) override;
    void startPlaying(VideoType type, std::string filePath, bool flag) override;
    void pausePlaying(VideoType type) override;
    void stopPlaying(VideoType type) override;
    Util::Optional<PlayingState> getPlayingState(VideoType type) override;

    // Service exchanges. Fills the common fields of `command` (or of a default one), sends it with the
    // 100 ms deadline and turns the reply into a code; 7 when no reply came (the views are then dropped).
    EZKL_ErrorCode sendCommand(ServiceCommand_Operation operation, ServerResponse* response = nullptr,
                               ServiceCommand* command = nullptr);
    void sendHeartbeat();
    bool isInitialised() const;

    // Registrations and views. A sync brings the views in line with the registrations: a REQUESTDATA or
    // STOPDATA exchange for each data type whose view disagrees with its registration (for every type when
    // forced). Syncs run one at a time under the sync lock, which reads never take; the exchanges hold
    // neither the registrations' lock nor the views', so reads never wait for the service. Every change of
    // the registrations takes the sync lock before it changes the set and keeps it through its own sync, so
    // no sync works from a set that changes under it.
    bool isRegistered(EZKL_DataType type);
    void syncRegistrations(bool force, SyncLock sync);
    SyncLock lockSync() { return SyncLock(syncMutex_); }
    void openMapping(EZKL_DataType type, const std::string& name);
    bool containsMapping(EZKL_DataType type);
    bool clearMappings();
    std::string mappedName(EZKL_DataType type);
    bool eraseMapping(EZKL_DataType type);

    // Copies the record of a stream into `record`; the outcome is in its error field (101 not initialised,
    // 104 not registered, 7 not mapped, else what the service wrote). Takes no lock unless the service has
    // cut the view short (the view is then dropped under the views' lock).
    void readRecord(SZKL_HeadsetState& record, bool force);
    void readRecord(SZKL_PoseRecord& record, bool force);
    void readRecord(SZKL_GazeRecord& record, bool force);
    void readRecord(SZKL_MetricsRecord& record, bool force);
    void readRecord(SZKL_EyeImageRecord& record, bool force);
    void readRecord(SZKL_PositionImageRecord& record, bool force);

    // RUNTIMEINFO: the runtime's version; 101 before Initialise, else the exchange's code (outputs then
    // untouched).
    EZKL_ErrorCode getRuntimeVersion(std::int32_t* major, std::int32_t* minor, std::int32_t* build);

private:
    using Mappings = std::map<EZKL_DataType, ConstSharedMemory>;
    // Data types 0 to 10, the ones a sync looks at, each have a slot for their view.
    static constexpr std::size_t kViewSlots = 11;

    template <class Record, std::size_t N>
    bool copyFirstMapped(Record& record, bool force, const EZKL_DataType (&types)[N]);
    template <class Record, std::size_t N>
    [[gnu::noinline, gnu::cold]] bool copyDroppingCutViews(Record& record, const EZKL_DataType (&types)[N]);
    // Every change of registrations_ goes through here, so that its lock-free copy follows.
    void changeRegistrations(const std::function<void(RegistrationSet&)>& change);
    // Under the views' lock: the view a read of `type` finds from now on (null: none).
    void publishView(EZKL_DataType type, const ConstSharedMemory* view);
    template <class Record>
    EZKL_ErrorCode readImage(std::unique_ptr<Record>& buffer, std::mutex& bufferMutex, Zirk_ImageType type,
                             const char* operation, Zirk_BitmapImage* image);
    void changeResearchRegistrations(Zirk_ResearchCapabilities capabilities, bool add);
    void ensureMetricsRegistered();
    EZKL_ErrorCode projectionMatrices(float zNear, float zFar, Zirk_Matrix44* left, Zirk_Matrix44* right,
                                      bool leftHanded);
    std::shared_ptr<SyncSignal> eyeFrameSignal();
    void sendOrThrow(ServiceCommand_Operation operation, ServiceCommand& command);

    RemoteRequester requester_;
    Util::Exclusive<Mappings> dataMappings_;
    // Shared with the waits that use it, so that a lost connection can drop it while a wait still runs.
    std::shared_ptr<SyncSignal> eyeFrameSignal_;
    std::shared_ptr<HeartbeatSharedData> heartbeat_;
    bool isInternal_ = false;
    bool needsDirectScreenAccess_ = false;
    Util::Exclusive<RegistrationSet> registrations_;
    // Taken before registrations_ and dataMappings_, never while holding either (the heartbeat takes it
    // inside its shared mutex, the destructor only after releasing that); see syncRegistrations.
    std::mutex syncMutex_;
    // Each buffer is written by one image request at a time; a result points into it until the next
    // request of its kind.
    std::unique_ptr<SZKL_EyeImageRecord> eyeImageBuffer_;
    std::unique_ptr<SZKL_PositionImageRecord> positionImageBuffer_;
    std::mutex eyeImageMutex_;
    std::mutex positionImageMutex_;

    // Guards heartbeat_ and initialising_: "already initialised?" and the claim to initialise are one
    // step for concurrent callers.
    mutable std::mutex initMutex_;
    bool initialising_ = false;

    // What every record read looks at, kept where a read finds it without a lock: a copy of "heartbeat_ is
    // set" (written under initMutex_), a copy of registrations_ as one bit per data type 0 to 31 (written
    // under its lock by changeRegistrations), and for each data type 0 to 10 the view of dataMappings_
    // (written under its lock). A view leaves its slot before it leaves the map, and closes only after
    // ReadGate::waitForReaders, once no read can still be copying from it.
    std::atomic<bool> initialised_{false};
    std::atomic<std::uint32_t> registeredTypes_{0};
    std::array<std::atomic<const ConstSharedMemory*>, kViewSlots> views_{};

    // Guards eyeFrameSignal_: several threads may lose the connection at once.
    std::mutex eyeFrameMutex_;
    // Held while the eye-frame event is looked up, so that concurrent first waits ask the service once.
    std::mutex eyeFrameSetupMutex_;
};

namespace testing {
// How long EnsureEyeTrackingCalibrationAndWait waits for a started calibration to be reported (60 s).
void setCalibrationStartLimit(std::chrono::milliseconds limit);
// How long sendCommand waits for a reply (kCommandTimeoutMs).
void setCommandTimeout(std::chrono::milliseconds timeout);
// How long after its last forced sync the heartbeat forces the next (5 s); it looks once per beat.
void setForcedSyncPeriod(std::chrono::milliseconds period);
}  // namespace testing

// The process-wide registry of live headsets.
Util::Exclusive<std::set<IZKLHeadset*>>::Access HeadsetRegistry();

// A hold on a headset found in the registry, for a caller that does not own it: the headset's destructor
// does not go past leaving the registry until every pin on it is released. Empty when nothing was found.
class HeadsetPin {
public:
    HeadsetPin() = default;
    HeadsetPin(HeadsetPin&& other) noexcept : headset_(other.headset_) { other.headset_ = nullptr; }
    HeadsetPin& operator=(HeadsetPin&& other) noexcept;
    HeadsetPin(const HeadsetPin&) = delete;
    HeadsetPin& operator=(const HeadsetPin&) = delete;
    ~HeadsetPin() { release(); }

    IZKLHeadset* get() const { return headset_; }
    explicit operator bool() const { return headset_ != nullptr; }
    void release() noexcept;

private:
    friend HeadsetPin pinOtherLiveHeadset(IZKLHeadset* own);
    explicit HeadsetPin(IZKLHeadset* headset) : headset_(headset) {}

    IZKLHeadset* headset_ = nullptr;
};

// The first live headset (in ascending address order) other than `own`, pinned in the same step, so that it
// cannot be destroyed between being found and being pinned; empty when there is none.
HeadsetPin pinOtherLiveHeadset(IZKLHeadset* own);
// Takes `headset` out of the registry, so that nobody finds it any more, then waits until the pins taken on
// it before have been released. Called first by a headset's destructor; never while holding a pin.
void leaveHeadsetRegistry(IZKLHeadset* headset);

}  // namespace Zirk
