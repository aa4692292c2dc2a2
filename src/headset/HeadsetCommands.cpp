// Commands: calibration, taring, drift correction, profiles, and the recording and playback of camera video.
#include "headset/ReadHelpers.h"
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/EnumText.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SteadyClock.h"
#include "RuntimeCommon/SystemUtils.h"
#include "RuntimeCommon/TraceBridge.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace Zirk {
namespace {

// How often EnsureEyeTrackingCalibrationAndWait asks whether calibration has begun.
constexpr auto kCalibrationPollInterval = std::chrono::milliseconds(1);
// 60 s by default; atomic so the test setter can change it while a wait is running.
std::atomic<std::int64_t> calibrationStartLimitMs{60'000};

// "%f" gives six decimals, e.g. 0.5 becomes "0.500000"; snprintf cuts any longer text at 63
// characters plus the terminator.
std::string fixedText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// A tick that tells the caller to stop, with a zero point and scale; every failure in
// TickCalibration returns it.
CalibrationTick stopTick() { return CalibrationTick{true, 0.0f, 0.0f, 0.0f, 0.0f}; }

}  // namespace

namespace testing {
// Sets the limit that EnsureEyeTrackingCalibrationAndWait reads at each call.
void setCalibrationStartLimit(std::chrono::milliseconds limit) { calibrationStartLimitMs = limit.count(); }
}  // namespace testing

// Returns sendCommand's code as it is; only an exception turns into UnknownError, after it is
// logged.
EZKL_ErrorCode ZKLHeadset::TareOrientationSensor() {
    logTareOrientationSensor();
    try {
        return sendCommand(ServiceCommand_Operation_TAREORIENTATION);
    } catch (...) {
        LogLine(LogSeverity::Error, "TareOrientationSensor: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZKLHeadset::TarePositionSensors() {
    logTarePositionSensors();
    try {
        return sendCommand(ServiceCommand_Operation_TAREPOSITION);
    } catch (...) {
        LogLine(LogSeverity::Error, "TarePositionSensors: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

// Sends nothing; it only distinguishes an initialised headset from one that is not.
EZKL_ErrorCode ZKLHeadset::TriggerOnePointCalibration() {
    logTriggerOnePointCalibration();
    return isInitialised() ? EZKL_ErrorCode::Code_NotImplementedYet : EZKL_ErrorCode::API_InitNotCalled;
}

// The point's coordinates go into the command with the eye set to LEFT, and the command's result
// is returned unchanged.
EZKL_ErrorCode ZKLHeadset::ManualDriftCorrection3D(Zirk_Vec3 point) {
    logManualDriftCorrection3D();
    LogLine(LogSeverity::Debug, "Manual Drift Correction 3D Called with : (")
        << fixedText(point.x) << "," << fixedText(point.y) << "," << fixedText(point.z) << ")";
    ServiceCommand command;
    command.set_whicheye(ServiceCommand_Eye_LEFT);
    ServiceCommand_CalibrationPoint* target = command.mutable_manualcalibrationpoint();
    target->set_x(point.x);
    target->set_y(point.y);
    target->set_z(point.z);
    return sendCommand(ServiceCommand_Operation_MANUALDRIFTCORRECTION, nullptr, &command);
}

// If calibration is already running, returns None without starting another. Otherwise it starts
// one without restart, then polls every 1 ms until the service reports calibration running. Any
// error code from these calls is returned as it comes. Running past the limit throws, and the
// throw is logged and turned into Server_General.
EZKL_ErrorCode ZKLHeadset::EnsureEyeTrackingCalibrationAndWait() {
    logEnsureEyeTrackingCalibration();
    try {
        bool calibrating = false;
        EZKL_ErrorCode result = IsEyeTrackingCalibrating(&calibrating);
        if (result != EZKL_ErrorCode::None) return result;
        if (calibrating) {
            LogLine(LogSeverity::Debug, "EnsureEyeTrackingCalibration called during calibration");
            return EZKL_ErrorCode::None;
        }
        LogLine(LogSeverity::Debug, "EnsureEyeTrackingCalibration will start calibration");
        result = StartFullCalibration(false);
        if (result != EZKL_ErrorCode::None) return result;
        // The steady clock: setting the system clock must neither cut the wait short nor stretch it.
        const std::int64_t started = steadyNowNs();
        // With the default 60,000 ms this is 60,000,000,000 ns, well within int64.
        const std::int64_t limitNs = calibrationStartLimitMs.load() * 1'000'000;
        for (;;) {
            result = IsEyeTrackingCalibrating(&calibrating);
            if (result != EZKL_ErrorCode::None) return result;
            if (calibrating) break;
            // The service is asked before the clock is checked, so a calibration that began just
            // before the limit still counts.
            if (steadyNowNs() - started > limitNs) throw std::runtime_error("IsCalibrating() never became true");
            std::this_thread::sleep_for(kCalibrationPollInterval);
        }
        LogLine(LogSeverity::Debug, "EnsureEyeTrackingCalibration has started calibration");
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "EnsureEyeTrackingCalibration: ") << currentExceptionText();
        return EZKL_ErrorCode::Server_General;
    }
}

// Starts calibration without waiting for it; the same operation as
// StartEyeTrackingCalibration(false), except that intdata is set to 1.
EZKL_ErrorCode ZKLHeadset::EnsureEyeTrackingCalibration() {
    ServiceCommand command;
    command.set_booldata(false);
    command.set_intdata(1);
    return sendCommand(ServiceCommand_Operation_STARTFULLCALIBRATION, nullptr, &command);
}

EZKL_ErrorCode ZKLHeadset::StartEyeTrackingCalibration(bool restartIfRunning) {
    ServiceCommand command;
    command.set_booldata(restartIfRunning);
    return sendCommand(ServiceCommand_Operation_STARTFULLCALIBRATION, nullptr, &command);
}

EZKL_ErrorCode ZKLHeadset::StopEyeTrackingCalibration() {
    return sendCommand(ServiceCommand_Operation_STOPFULLCALIBRATION);
}

// A command that was sent but answered with the response's error flag set becomes UnknownError.
EZKL_ErrorCode ZKLHeadset::StartFullCalibration(bool restart) {
    LogLine(LogSeverity::Debug, "Sending start calibration single");
    ServiceCommand command;
    command.set_booldata(restart);
    ServerResponse response;
    const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_STARTFULLCALIBRATION, &response, &command);
    if (result == EZKL_ErrorCode::None && response.error()) {
        LogLine(LogSeverity::Error, "StartFullCalibration: ") << "true";
        return EZKL_ErrorCode::UnknownError;
    }
    return result;
}

// These void commands report failure only in the log; the caller cannot see it.
void ZKLHeadset::StopFullCalibration() {
    LogLine(LogSeverity::Debug, "Sending stop calibration single");
    const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_STOPFULLCALIBRATION);
    if (result != EZKL_ErrorCode::None)
        LogLine(LogSeverity::Error, "Unable to send StopFullCalibration signal: ") << result;
}

void ZKLHeadset::StartCalibration() {
    LogLine(LogSeverity::Debug, "Starting Calibration");
    const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_STARTCALIBRATION);
    if (result != EZKL_ErrorCode::None)
        LogLine(LogSeverity::Error, "Unable to send StartCalibration signal: ") << result;
}

void ZKLHeadset::StopCalibration() {
    LogLine(LogSeverity::Debug, "Stopping Calibration");
    const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_STOPCALIBRATION);
    if (result != EZKL_ErrorCode::None)
        LogLine(LogSeverity::Error, "Unable to send StopCalibration signal: ") << result;
}

// Any send failure or error response gives stopTick, so a caller's tick loop ends. Otherwise it
// returns the service's stop flag, its calibration point narrowed to float, and its scale.
CalibrationTick ZKLHeadset::TickCalibration(float tickTime) {
    ServiceCommand command;
    command.set_ticktime(tickTime);
    ServerResponse response;
    const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_TICKCALIBRATOR, &response, &command);
    if (result != EZKL_ErrorCode::None) {
        LogLine(LogSeverity::Error, "Could not send calibration tick data: ") << result;
        return stopTick();
    }
    if (response.error()) {
        LogLine(LogSeverity::Error, "Server responded to signal with an error: ") << EZKL_ErrorCode::None;
        return stopTick();
    }
    const ServerResponse_CalibrationData& data = response.calibrationdata();
    const ServiceCommand_CalibrationPoint& point = data.calibrationpoint();
    return CalibrationTick{data.shouldstopcalibration(), static_cast<float>(point.x()),
                           static_cast<float>(point.y()), static_cast<float>(point.z()), data.calibrationscale()};
}

// Reads the profile from the headset state record, not from a command. A record with a nonzero
// error sets -1 and returns that record's error code.
EZKL_ErrorCode ZKLHeadset::GetCurrentProfile(int* profileId) {
    if (profileId == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_HeadsetState state;
    readRecord(state, false);
    if (state.error != 0) {
        *profileId = -1;
        return errorOf(state);
    }
    *profileId = state.profileId;
    return EZKL_ErrorCode::None;
}

// A failure is logged as a warning and its code returned to the caller.
EZKL_ErrorCode ZKLHeadset::SetProfile(int profileId) {
    ServiceCommand command;
    command.set_profileid(profileId);
    const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_SETPROFILE, nullptr, &command);
    if (result != EZKL_ErrorCode::None) LogLine(LogSeverity::Warning, "Error setting profile: ") << result;
    return result;
}

// The command's result goes through CheckError. The recording and playback commands below catch
// and log whatever it throws, so none of them reports failure to its caller.
void ZKLHeadset::sendOrThrow(ServiceCommand_Operation operation, ServiceCommand& command) {
    ServerResponse response;
    CheckError(sendCommand(operation, &response, &command), nullptr);
}

// The video type goes in intdata and the recording options in intdata2.
void ZKLHeadset::StartRecording(VideoType type, RecordingOptions options) {
    try {
        ServiceCommand command;
        command.set_intdata(static_cast<std::int64_t>(type));
        command.set_intdata2(static_cast<std::int64_t>(options));
        sendOrThrow(ServiceCommand_Operation_STARTRECORDING, command);
    } catch (...) {
        LogLine(LogSeverity::Error, "StartRecording(")
            << toString(type) << ", " << toString(options) << "): " << currentExceptionText();
    }
}

void ZKLHeadset::stopRecording(VideoType type) {
    try {
        ServiceCommand command;
        command.set_intdata(static_cast<std::int64_t>(type));
        sendOrThrow(ServiceCommand_Operation_STOPRECORDING, command);
    } catch (...) {
        LogLine(LogSeverity::Error, "stopRecording(") << toString(type) << "): " << currentExceptionText();
    }
}

// The path, the video type and the flag all travel in one STARTPLAYBACK command.
void ZKLHeadset::startPlaying(VideoType type, std::string filePath, bool flag) {
    try {
        ServiceCommand command;
        command.set_stringplayfilepath(filePath);
        command.set_intdata(static_cast<std::int64_t>(type));
        command.set_booldata(flag);
        sendOrThrow(ServiceCommand_Operation_STARTPLAYBACK, command);
    } catch (...) {
        LogLine(LogSeverity::Error, "startPlaying: ") << currentExceptionText();
    }
}

void ZKLHeadset::pausePlaying(VideoType type) {
    try {
        ServiceCommand command;
        command.set_intdata(static_cast<std::int64_t>(type));
        sendOrThrow(ServiceCommand_Operation_PAUSEPLAYBACK, command);
    } catch (...) {
        LogLine(LogSeverity::Error, "pausePlaying: ") << currentExceptionText();
    }
}

void ZKLHeadset::stopPlaying(VideoType type) {
    try {
        ServiceCommand command;
        command.set_intdata(static_cast<std::int64_t>(type));
        sendOrThrow(ServiceCommand_Operation_OFFPLAYBACK, command);
    } catch (...) {
        LogLine(LogSeverity::Error, "stopPlaying: ") << currentExceptionText();
    }
}

namespace {

// ISRECORDING / ISPLAYING: the state the service reports for a video type. Empty when the service cannot
// be reached; throws for any other failure and for a value outside 0..maxState.
template <class State>
Util::Optional<State> queryState(ZKLHeadset& headset, ServiceCommand_Operation operation, VideoType type,
                                 std::uint32_t maxState, const char* invalidText) {
    ServiceCommand command;
    command.set_intdata(static_cast<std::int64_t>(type));
    ServerResponse response;
    const EZKL_ErrorCode result = headset.sendCommand(operation, &response, &command);
    // An unreachable service is the one failure that yields an empty result instead of an
    // exception.
    if (result == EZKL_ErrorCode::Connect_NotConnected) return {};
    CheckError(result, nullptr);
    if (!response.has_intdata()) throw std::runtime_error("Missing int data");
    // Going through uint32 turns a negative value into a large one, so it fails the range check.
    // Example: intdata -1 becomes 4294967295, which is above maxState 1, and the error text names
    // state -1.
    const auto value = static_cast<std::uint32_t>(response.intdata());
    // The state is built before the check so that the error text can name an out-of-range value.
    const auto state = static_cast<State>(static_cast<std::int32_t>(value));
    if (value > maxState) throw std::runtime_error(invalidText + toString(state));
    return state;
}

}  // namespace

// A valid recording state is 0 or 1. Empty means either that the service was unreachable or that a
// failure was logged here.
Util::Optional<RecordingState> ZKLHeadset::getRecordingState(VideoType type) {
    try {
        return queryState<RecordingState>(*this, ServiceCommand_Operation_ISRECORDING, type, 1,
                                          "Invalid recording state: ");
    } catch (...) {
        LogLine(LogSeverity::Error, "getRecordingState: ") << currentExceptionText();
        return {};
    }
}

// A valid playing state is 0, 1 or 2; any failure is logged and yields an empty result.
Util::Optional<PlayingState> ZKLHeadset::getPlayingState(VideoType type) {
    try {
        return queryState<PlayingState>(*this, ServiceCommand_Operation_ISPLAYING, type, 2,
                                        "Invalid playing state: ");
    } catch (...) {
        LogLine(LogSeverity::Error, "getPlayingState: ") << currentExceptionText();
        return {};
    }
}

}  // namespace Zirk
