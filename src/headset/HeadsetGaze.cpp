// Gaze and eye state: per-eye gaze vectors and points, convergence, closed eyes and the eye-tracking flags.
// Every operation answers from a fresh copy of the record it needs.
#include "headset/ReadHelpers.h"
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/TraceBridge.h"

#include <cstring>

namespace Zirk {
namespace {

// Gaze and eye-state queries check their output pointers, read a gaze or headset-state record,
// return the record's error code when it is nonzero, and only then build the answer into the
// caller's struct. The small helpers they share pick one eye's block, convert the timestamp and
// test the closed flag. Two operations leave the shared records aside: CheckEyesTracked answers
// from initialisation alone, and IsEyeTrackingCalibrating sends a calibration query to the
// service. The bool helpers at the end fold any read error into false instead of reporting it.
const SZKL_EyeGaze& eyeBlock(const SZKL_GazeRecord& record, Zirk_Eye eye) {
    // Any value other than Zirk_Eye_Right selects the left block, so callers must rule out Neither
    // and Both first, as GetGazeVector does.
    return eye == Zirk_Eye_Right ? record.right : record.left;
}

Zirk_GazeVector gazeVector(const SZKL_GazeRecord& record, Zirk_Eye eye) {
    // The record's timestamp is scaled by kMillisecondsToMicroseconds and its id is passed
    // through, so callers can tell which frame each vector came from.
    return Zirk_GazeVector{record.id, record.timestamp * kMillisecondsToMicroseconds,
                           vec3(eyeBlock(record, eye).gazeVector)};
}

// Only the kEyeClosedFlag bit decides; any other bits in flags are ignored.
bool eyeClosed(const SZKL_EyeGaze& eye) { return (eye.flags & kEyeClosedFlag) != 0; }

// What an auxiliary block holds before the service has written any gaze.
GazeAuxiliaryData defaultAuxiliary() {
    GazeAuxiliaryData data{};
    const float one = 1.0f;
    // The block starts all zero; two floats of 1.0 are copied in bytewise at offsets 24 and 32,
    // since the block is a plain byte array, and byte 40 is set to 150.
    std::memcpy(&data.bytes[24], &one, sizeof one);
    std::memcpy(&data.bytes[32], &one, sizeof one);
    data.bytes[40] = 150;
    return data;
}

}  // namespace

EZKL_ErrorCode ZKLHeadset::GetGazeVector(Zirk_Eye eye, Zirk_GazeVector* gaze) {
    logGetGazeVector();
    // The eye is checked before the pointer, so Zirk_Eye_Both with a null pointer reports
    // API_InvalidEnumValue.
    if (eye == Zirk_Eye_Neither || eye == Zirk_Eye_Both) return EZKL_ErrorCode::API_InvalidEnumValue;
    if (gaze == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_GazeRecord record;
    readRecord(record, false);
    if (record.error != 0) return errorOf(record);
    logGetGazeVector_End();
    *gaze = gazeVector(record, eye);
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::GetGazeVectors(Zirk_GazeVector* left, Zirk_GazeVector* right) {
    logGetGazeVectors();
    if (const EZKL_ErrorCode check = checkOutputPair(left, right); check != EZKL_ErrorCode::None) return check;
    // One read per eye: the two results may come from different frames, as their ids show.
    Zirk_GazeVector results[2]{};
    // Results are buffered and copied out only after every requested read succeeds, so a failed
    // right-eye read leaves the left output untouched as well.
    Zirk_GazeVector* const outputs[2] = {left, right};
    const Zirk_Eye eyes[2] = {Zirk_Eye_Left, Zirk_Eye_Right};
    for (int i = 0; i < 2; ++i) {
        // A null output means that eye was not asked for, and it costs no read.
        if (outputs[i] == nullptr) continue;
        logGetGazeVector();
        SZKL_GazeRecord record;
        readRecord(record, false);
        if (record.error != 0) return errorOf(record);
        logGetGazeVector_End();
        results[i] = gazeVector(record, eyes[i]);
    }
    logGetGazeVectors_End();
    for (int i = 0; i < 2; ++i)
        if (outputs[i] != nullptr) *outputs[i] = results[i];
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::GetGazeConvergence(Zirk_GazeConvergenceData* convergence) {
    logGetGazeConvergence();
    if (convergence == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_GazeRecord record;
    readRecord(record, false);
    if (record.error != 0) return errorOf(record);
    logGetGazeConvergence_End();
    // Value-initialised so any field not set below reads as zero.
    Zirk_GazeConvergenceData result{};
    result.id = record.id;
    result.timestamp = record.timestamp * kMillisecondsToMicroseconds;
    result.ray = Zirk_Ray{vec3(record.convergenceOrigin), vec3(record.convergenceDirection)};
    result.distance = record.convergenceDistance;
    result.pupilDilation = record.pupilDilation;
    // Attention is true only when the kAttendingFlag bit is set in attentionFlags.
    result.attention = (record.attentionFlags & kAttendingFlag) != 0;
    *convergence = result;
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::GetGazeVectors2D(Zirk_Vec2* left, Zirk_Vec2* right) {
    if (const EZKL_ErrorCode check = checkOutputPair(left, right); check != EZKL_ErrorCode::None) return check;
    // Both eyes come from this single read, so unlike GetGazeVectors the two points always share a
    // frame.
    SZKL_GazeRecord record;
    readRecord(record, false);
    if (record.error != 0) return errorOf(record);
    if (left != nullptr) *left = Zirk_Vec2{record.left.gazePoint2D[0], record.left.gazePoint2D[1]};
    if (right != nullptr) *right = Zirk_Vec2{record.right.gazePoint2D[0], record.right.gazePoint2D[1]};
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::CheckEyesClosed(Zirk_Eye* closed) {
    logCheckEyesClosed();
    if (closed == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_GazeRecord record;
    readRecord(record, false);
    if (record.error != 0) return errorOf(record);
    // Mapped below: both closed gives Both, only left gives Left, only right gives Right, and
    // neither gives Neither.
    const bool leftClosed = eyeClosed(record.left);
    const bool rightClosed = eyeClosed(record.right);
    *closed = leftClosed && rightClosed ? Zirk_Eye_Both
              : leftClosed              ? Zirk_Eye_Left
              : rightClosed             ? Zirk_Eye_Right
                                        : Zirk_Eye_Neither;
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::CheckEyesTracked(Zirk_Eye* tracked) {
    logCheckEyesTracked();
    if (tracked == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    // No record is read: once initialised the answer is always Zirk_Eye_Both, and since the
    // pointer check comes first a null pointer reports API_NullOutPointersOnly even before
    // initialisation.
    if (!isInitialised()) return EZKL_ErrorCode::API_InitNotCalled;
    *tracked = Zirk_Eye_Both;
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::IsEyeTrackingEnabled(bool* enabled) {
    logIsEyeTrackingEnabled();
    if (enabled == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_HeadsetState state;
    readRecord(state, false);
    // The two fields are combined with a bitwise AND, so the result is true only when they share a
    // set bit, for example 1 and 1.
    if (state.error != 0) return errorOf(state);
    *enabled = (state.eyeTrackingEnabled & state.eyeTrackerConnected) != 0;
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::IsEyeTrackingCalibrated(bool* calibrated) {
    logIsEyeTrackingCalibrated();
    if (calibrated == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_HeadsetState state;
    readRecord(state, false);
    if (state.error != 0) return errorOf(state);
    *calibrated = state.eyeTrackingCalibrated != 0;
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::IsEyeTrackingCalibrating(bool* calibrating) {
    logIsEyeTrackingCalibrating();
    if (calibrating == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    ServerResponse response;
    // Calibration progress comes from a service query here, while IsCalibrating below reads the
    // eyeTrackingCalibrating field of the state record.
    const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_QUERYFULLCALIBRATION, &response);
    if (result != EZKL_ErrorCode::None) return result;
    // A reply without the bool is reported as an error rather than read as false.
    if (!response.has_booldata()) return EZKL_ErrorCode::Data_MissingIPCData;
    *calibrating = response.booldata();
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::IsEyeTrackingReady(bool* ready) {
    logIsEyeTrackingReady();
    if (ready == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    // Ready needs the tracker connected, enabled and calibrated, plus currentUnsigned's check of
    // lastEyeDataTime against serviceTime.
    SZKL_HeadsetState state;
    readRecord(state, false);
    if (state.error != 0) return errorOf(state);
    *ready = state.eyeTrackerConnected != 0 && state.eyeTrackingEnabled != 0 && state.eyeTrackingCalibrated != 0 &&
             currentUnsigned(state.serviceTime, state.lastEyeDataTime);
    return EZKL_ErrorCode::None;
}

bool ZKLHeadset::IsCalibrating() {
    SZKL_HeadsetState state;
    readRecord(state, false);
    // A failed read counts as not calibrating, and the error itself is dropped.
    return state.error == 0 && state.eyeTrackingCalibrating != 0;
}

GazeAuxiliaryData ZKLHeadset::GetGazeAuxiliaryData() {
    // A read that fails leaves the defaults in place; the record's own error does not matter here.
    SZKL_GazeRecord record;
    const GazeAuxiliaryData defaults = defaultAuxiliary();
    // Only the auxiliary bytes are preset; the copy back below takes exactly sizeof data.bytes
    // bytes from the record.
    std::memcpy(record.auxiliary, defaults.bytes, sizeof defaults.bytes);
    readRecord(record, false);
    GazeAuxiliaryData data;
    std::memcpy(data.bytes, record.auxiliary, sizeof data.bytes);
    return data;
}

bool ZKLHeadset::IsEyeTrackingActive() {
    SZKL_HeadsetState state;
    readRecord(state, false);
    // Unlike IsEyeTrackingEnabled, each flag is tested for nonzero on its own, and a read error
    // yields false rather than an error code.
    return state.error == 0 && state.eyeTrackerConnected != 0 && state.eyeTrackingEnabled != 0;
}

}  // namespace Zirk
