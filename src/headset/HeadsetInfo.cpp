// Versions, hardware information, connection and readiness of the hardware, and the health summary.
#include "headset/ReadHelpers.h"
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/LogClient.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"
#include "RuntimeCommon/TraceBridge.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace Zirk {
namespace {

// Reports versions, hardware details, readiness flags and a health summary. Runtime versions and
// hardware details come from service commands, while connection and readiness come from the shared
// headset state record; hardware strings are reduced to fixed ASCII fields by copyAsciiText.
// GetSystemHealth can first ask for gaze and position streams that have no view, keeping its own
// additions in a ProbeRegistrations object so they are withdrawn on every exit, then reads state,
// gaze and pose records and turns their flags and errors into one status per part. Most public
// operations catch any exception, log it and return UnknownError.
constexpr auto kClientMajor = static_cast<std::int32_t>(kClientVersionMajor);
constexpr auto kClientMinor = static_cast<std::int32_t>(kClientVersionMinor);
constexpr auto kClientBuild = static_cast<std::int32_t>(kClientVersionBuild);
// The supported firmware range is only reported through GetSoftwareVersions; nothing in this file
// compares the firmware against it.
constexpr std::int32_t kMaxFirmware = 51;
constexpr std::int32_t kMinFirmware = 40;
// Waited once, after any missing stream is requested and before the health records are read.
constexpr auto kProbeSettlingTime = std::chrono::milliseconds(2000);

// Keeps the bytes below 0x80 of the first 255 and pads with zeros: the field always ends in a zero byte,
// and a multi-byte character is dropped whole rather than cut.
template <std::size_t N>
void copyAsciiText(const std::string& text, char (&field)[N]) {
    std::size_t length = 0;
    // Text longer than N - 1 bytes is cut first and filtered after: with N = 8 and the six bytes
    // a, b, 0xC3, 0xA9, c, d, both high bytes are dropped, field gets abcd and its last four bytes
    // are zeroed.
    const std::size_t considered = std::min(text.size(), N - 1);
    for (std::size_t i = 0; i < considered; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) field[length++] = static_cast<char>(byte);
    }
    // length is at most N - 1, so at least one zero byte is always written.
    std::memset(field + length, 0, N - length);
}

std::int32_t status(HealthStatus value) { return static_cast<std::int32_t>(value); }

// Registrations a health probe added for itself; withdrawn when the probe ends, whichever way it ends.
class ProbeRegistrations {
public:
    explicit ProbeRegistrations(ZKLHeadset& headset) : headset_(headset) {}
    // Copying is deleted so each registration is removed by one object only.
    ProbeRegistrations(const ProbeRegistrations&) = delete;
    ProbeRegistrations& operator=(const ProbeRegistrations&) = delete;
    // Each removal has its own try, so one failing type neither stops the rest nor lets an
    // exception leave the destructor.
    ~ProbeRegistrations() {
        for (EZKL_DataType type : added_) {
            try {
                headset_.RemoveRegistration(type);
            } catch (...) {
                LogLine(LogSeverity::Error, "Unable to remove the health probe's registration: ")
                    << currentExceptionText();
            }
        }
    }
    void add(EZKL_DataType type) { added_.push_back(type); }

private:
    // A reference, so the object must not outlive the headset; here it is a local of
    // GetSystemHealth.
    ZKLHeadset& headset_;
    std::vector<EZKL_DataType> added_;
};

}  // namespace

EZKL_ErrorCode ZKLHeadset::getRuntimeVersion(std::int32_t* major, std::int32_t* minor, std::int32_t* build) {
    // The output pointers are not checked here; both callers pass their own locals.
    if (!isInitialised()) return EZKL_ErrorCode::API_InitNotCalled;
    ServerResponse response;
    const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_RUNTIMEINFO, &response);
    if (result != EZKL_ErrorCode::None) return result;
    const Version& version = response.version();  // the defaults (0) when absent
    *major = version.major_num();
    *minor = version.minor_num();
    *build = version.build_num();
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::IsHardwareConnected(bool* connected) {
    logIsHardwareConnected();
    if (connected == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_HeadsetState state;
    readRecord(state, false);
    if (state.error != 0) return errorOf(state);
    *connected = state.firmwareVersion != 0;
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::IsHardwareReady(bool* ready) {
    logIsHardwareReady();
    if (ready == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_HeadsetState state;
    readRecord(state, false);
    if (state.error != 0) return errorOf(state);
    // Each part counts only when the headset has a view of its data.
    const bool eyeViewed = containsMapping(EZKL_DataType::Gaze) || containsMapping(EZKL_DataType::EyeImage);
    // A part with no view is not checked: with neither a Gaze nor an EyeImage mapping, eyes is
    // true whatever the tracker flags say.
    const bool eyes = !eyeViewed || (state.eyeTrackerConnected != 0 && state.eyeTrackerReady != 0);
    const bool orientation = !containsMapping(EZKL_DataType::Orientation) || state.headsetConnected != 0;
    // The position part needs both its tracker and its camera, and hardwareReady is then required
    // whatever mappings exist.
    const bool position = !containsMapping(EZKL_DataType::Position) ||
                          (state.positionTrackerConnected != 0 && state.positionCameraReady != 0);
    *ready = eyes && orientation && position && state.hardwareReady != 0;
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::CheckSoftwareVersions() {
    logCheckSoftwareVersions();
    try {
        std::int32_t major = 0;
        std::int32_t minor = 0;
        std::int32_t build = 0;
        const EZKL_ErrorCode result = getRuntimeVersion(&major, &minor, &build);
        if (result != EZKL_ErrorCode::None) return result;
        // Only the minor number is tested: a runtime reporting 3.0.x is refused as too old, while
        // 1.2.x passes.
        if (minor == 0) return EZKL_ErrorCode::Connect_RuntimeVersionTooOld;
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to check the version of the Zirk runtime service: ")
            << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZKLHeadset::GetSoftwareVersions(Zirk_Versions* versions) {
    logGetSoftwareVersions();
    try {
        if (versions == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
        Zirk_Versions result{};
        result.clientMajor = kClientMajor;
        result.clientMinor = kClientMinor;
        result.clientBuild = kClientBuild;
        result.clientProtocol = kProtocolVersion;
        // -1 marks a value that could not be fetched: the runtime numbers stay -1 if the command
        // fails, the firmware if the state read fails.
        result.runtimeMajor = result.runtimeMinor = result.runtimeBuild = -1;
        result.firmware = -1;
        result.maxFirmware = kMaxFirmware;
        result.minFirmware = kMinFirmware;
        result.tooOldHeadsetConnected = false;

        std::int32_t major = 0;
        std::int32_t minor = 0;
        std::int32_t build = 0;
        const EZKL_ErrorCode versionResult = getRuntimeVersion(&major, &minor, &build);
        if (versionResult == EZKL_ErrorCode::None) {
            result.runtimeMajor = major;
            result.runtimeMinor = minor;
            result.runtimeBuild = build;
        }
        SZKL_HeadsetState state;
        readRecord(state, false);
        if (state.error == 0) {
            result.firmware = static_cast<std::int32_t>(state.firmwareVersion);
            result.tooOldHeadsetConnected = state.tooOldHeadsetConnected != 0;
        }
        *versions = result;
        // The struct is written even on failure, and a version error takes precedence over the
        // state record's error.
        return versionResult != EZKL_ErrorCode::None ? versionResult : errorOf(state);
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to check the version of the Zirk runtime service: ")
            << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZKLHeadset::GetHardwareInfo(Zirk_HeadsetHardwareInfo* info) {
    try {
        if (info == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
        ServerResponse response;
        const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_GETHEADSETHARDWAREINFO, &response);
        if (result != EZKL_ErrorCode::None) return result;
        const ServerResponse_HeadsetHardwareInfo& hardware = response.headsethardwareinfo();
        // Left uninitialised because copyAsciiText fills each of these three fields to its full
        // length, padding included.
        Zirk_HeadsetHardwareInfo texts;
        copyAsciiText(hardware.serialnumber(), texts.serialNumber);
        copyAsciiText(hardware.manufacturer(), texts.manufacturer);
        copyAsciiText(hardware.modelname(), texts.modelName);
        *info = texts;
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to get the hardware information for the Zirk headset: ")
            << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZKLHeadset::GetSystemHealth(SystemHealth* health, bool probe) {
    try {
        if (health == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
        if (!isInitialised()) return EZKL_ErrorCode::API_InitNotCalled;
        // Statuses not assigned below stay at the value-initialised zero of result.
        SystemHealth result{};

        // Created whether or not probe is set; it then has nothing to remove, and otherwise
        // removes its types only when this function returns, after the reads below.
        ProbeRegistrations probeRegistrations(*this);
        if (probe) {
            // Streams without a view are asked for; those the application did not register itself are
            // withdrawn again on the way out.
            bool anyMissing = false;
            for (EZKL_DataType type : {EZKL_DataType::Gaze, EZKL_DataType::Position}) {
                if (containsMapping(type)) continue;
                anyMissing = true;
                const bool wasRegistered = isRegistered(type);
                // AddRegistration runs even for a type already registered; only one that was not
                // registered before is queued for removal, so the application's own registrations
                // survive.
                AddRegistration(type);
                if (!wasRegistered) probeRegistrations.add(type);
            }
            // One wait of kProbeSettlingTime covers both streams, and no wait happens when both
            // already had a view.
            if (anyMissing) std::this_thread::sleep_for(kProbeSettlingTime);
        }

        SZKL_HeadsetState state{};
        readRecord(state, true);
        SZKL_GazeRecord gaze;
        readRecord(gaze, true);
        SZKL_PoseRecord pose;
        readRecord(pose, true);
        const EZKL_ErrorCode gazeCode = errorOf(gaze);
        const EZKL_ErrorCode poseCode = errorOf(pose);

        if (state.error != 0) {
            result.headsetStatus = status(HealthStatus::Error);
            result.headsetError = state.error;
        } else {
            if (state.headsetConnected != 0) {
                result.headsetStatus = status(HealthStatus::Ok);
            } else {
                // A disconnected headset marks the headset, eye tracking and eye tracker as
                // Unavailable in one chained assignment; the checks below can overwrite the two
                // eye statuses.
                result.headsetStatus = result.eyeTrackingStatus = result.eyeTrackerStatus =
                    status(HealthStatus::Unavailable);
            }
            // A too-old headset turns even an Ok headset status into Error with
            // Hardware_WrongFirmwareVersion as its error.
            if (state.tooOldHeadsetConnected != 0) {
                result.headsetStatus = status(HealthStatus::Error);
                result.headsetError = static_cast<std::int32_t>(EZKL_ErrorCode::Hardware_WrongFirmwareVersion);
            }
        }

        // Connect_NotConnected is treated like success, so the state flags decide the eye
        // statuses.
        if (gazeCode != EZKL_ErrorCode::None && gazeCode != EZKL_ErrorCode::Connect_NotConnected) {
            result.eyeTrackingStatus = status(HealthStatus::Error);
            result.eyeTrackingError = static_cast<std::int32_t>(gazeCode);
        } else {
            if (state.eyeTrackerConnected != 0) {
                // Staleness is checked before calibration, so stale data from an uncalibrated
                // tracker reports Stale.
                if (!currentSigned(state.serviceTime, state.lastEyeDataTime))
                    result.eyeTrackingStatus = status(HealthStatus::Stale);
                else if (state.eyeTrackingCalibrated == 0)
                    result.eyeTrackingStatus = status(HealthStatus::Uncalibrated);
                else
                    result.eyeTrackingStatus = status(HealthStatus::Ok);
            }
            // eyeTrackerStatus is only ever raised to Ok here; otherwise it keeps its value from
            // above.
            if (state.eyeTrackerReady != 0) result.eyeTrackerStatus = status(HealthStatus::Ok);
        }

        if (poseCode == EZKL_ErrorCode::None || poseCode == EZKL_ErrorCode::Connect_NotConnected) {
            // Without a position tracker, Unavailable means position data arrived at some point,
            // as a nonzero lastPositionDataTime shows, while None means it never did.
            if (state.positionTrackerConnected != 0)
                result.positionStatus = status(currentSigned(state.serviceTime, state.lastPositionDataTime)
                                                   ? HealthStatus::Ok
                                                   : HealthStatus::Stale);
            else
                result.positionStatus =
                    status(state.lastPositionDataTime != 0 ? HealthStatus::Unavailable : HealthStatus::None);
            result.positionCameraStatus =
                status(state.positionCameraReady != 0 ? HealthStatus::Ok : HealthStatus::Unavailable);
        } else if (poseCode == EZKL_ErrorCode::Position_NoCameraFound) {
            // A missing camera is reported as Unavailable with no error code, and
            // positionCameraStatus keeps its initial value.
            result.positionStatus = status(HealthStatus::Unavailable);
        } else {
            result.positionStatus = status(HealthStatus::Error);
            result.positionError = static_cast<std::int32_t>(poseCode);
        }

        *health = result;
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to get system health: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

}  // namespace Zirk
