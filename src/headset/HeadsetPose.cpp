// Head pose, readiness of motion and position tracking, projections, eye-to-head matrices and the IOD.
#include "headset/ReadHelpers.h"
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/ProjectionMath.h"
#include "RuntimeCommon/PublishedOnce.h"
#include "RuntimeCommon/SystemUtils.h"
#include "RuntimeCommon/TraceBridge.h"

#include <glm/gtc/type_ptr.hpp>

#include <atomic>
#include <cstring>

namespace Zirk {
namespace {

// Answers pose, tracking readiness and display-metric queries. GetPoseByIndex reads the pose
// record, takes one of its kPoseEntries entries, so indices 0 to 2 are valid, and shifts the
// position by camera offsets read from the configuration to give the standing position. Projection
// matrices are built from GetRawProjectionValues, called through the IZKLHeadset interface as
// GetHmdPose calls GetPoseByIndex, and then passed through offAxisProjection for each requested
// eye. Every metrics reader makes sure the Metrics stream is registered before reading the metrics
// record.
constexpr int kPoseEntries = 3;

// Where the tracking camera sits relative to the standing origin. Read from the configuration once per
// process, by the first pose that passes its checks; a failed read is tried again by the next pose.
struct CameraOffsets {
    // Added to the x position of the tracked entry.
    float horizontal;
    // Added to the entry's standingHeight, not to its y position.
    float floor;
    // Added to the z position.
    float depth;
};

const CameraOffsets& cameraOffsets() {
    // Null until publishedOnce stores a built object.
    static std::atomic<const CameraOffsets*> offsets{nullptr};
    return Util::publishedOnce(offsets, [] {
        const float horizontal = getConfigFloat("POSITION_TRACKING_CAMERA_HORIZ_OFFSET");
        const float floor = getConfigFloat("POSITION_TRACKING_CAMERA_FLOOR_OFFSET");
        const float depth = getConfigFloat("POSITION_TRACKING_CAMERA_DEPTH_OFFSET");
        return new CameraOffsets{horizontal, floor, depth};
    });
}

void toMatrix(const float (&values)[16], Zirk_Matrix44& matrix) {
    // The 16 floats are copied in their stored order, without transposing.
    std::memcpy(&matrix.mat[0][0], values, sizeof values);
}

// The four raw values pass unchanged as left, right, top and bottom.
FrustumTangents tangents(const Zirk_ProjectionParams& p) { return FrustumTangents{p.left, p.right, p.top, p.bottom}; }

void projection(const Zirk_ProjectionParams& raw, float zNear, float zFar, bool leftHanded, Zirk_Matrix44& out) {
    // Storage order is kept: float k of the matrix is element k of the routine's result.
    const glm::mat4 m = offAxisProjection(tangents(raw), zNear, zFar, leftHanded);
    std::memcpy(&out.mat[0][0], glm::value_ptr(m), sizeof out.mat);
}

}  // namespace

EZKL_ErrorCode ZKLHeadset::IsMotionReady(bool* ready) {
    logIsMotionReady();
    if (ready == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_HeadsetState state;
    readRecord(state, false);
    if (state.error != 0) return errorOf(state);
    *ready = state.headsetConnected != 0 && state.motionReady != 0;
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::IsPositionReady(bool* ready) {
    logIsPositionReady();
    if (ready == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    SZKL_HeadsetState state;
    // Position readiness also needs currentUnsigned's check of lastPositionDataTime against
    // serviceTime, besides the three connection and readiness flags.
    readRecord(state, false);
    if (state.error != 0) return errorOf(state);
    *ready = state.positionTrackerConnected != 0 && state.positionCameraReady != 0 && state.positionReady != 0 &&
             currentUnsigned(state.serviceTime, state.lastPositionDataTime);
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::GetHmdPose(Zirk_Pose* pose) {
    logGetHmdPose();
    try {
        if (pose == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
        IZKLHeadset& self = *this;  // through the interface, as any caller
        return self.GetPoseByIndex(0, pose);
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to get hmd pose: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZKLHeadset::GetPoseByIndex(int index, Zirk_Pose* pose) {
    logGetPoseByIndex();
    if (pose == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    // An index outside 0 to 2 reports the same code as an entry that is not tracked, so callers
    // cannot tell the two apart.
    if (index < 0 || index >= kPoseEntries) return EZKL_ErrorCode::Position_ObjectNotTracked;
    SZKL_PoseRecord record;
    readRecord(record, false);
    if (record.error != 0) return errorOf(record);
    const SZKL_PoseEntry& entry = record.entries[index];
    if (entry.tracked == 0) return EZKL_ErrorCode::Position_ObjectNotTracked;
    const CameraOffsets& offsets = cameraOffsets();
    logGetPoseByIndex_End();

    Zirk_Pose result;
    result.id = record.id;
    // Passed through unscaled, unlike the gaze timestamps, which are multiplied by
    // kMillisecondsToMicroseconds.
    result.timestamp = record.timestamp;
    result.orientation =
        Zirk_Quaternion{entry.orientation[0], entry.orientation[1], entry.orientation[2], entry.orientation[3]};
    result.angularVelocity = vec3(entry.angularVelocity);
    result.angularAcceleration = vec3(entry.angularAcceleration);
    // Example: position (0.1, 1.6, -0.5), standingHeight 1.7 and offsets 0.2, 0.0 and 0.3 give a
    // standing position of (0.3, 1.7, -0.2); y comes from standingHeight.
    result.position = vec3(entry.position);
    result.standingPosition = Zirk_Vec3{entry.position[0] + offsets.horizontal, entry.standingHeight + offsets.floor,
                                        entry.position[2] + offsets.depth};
    result.velocity = vec3(entry.velocity);
    result.acceleration = vec3(entry.acceleration);
    *pose = result;
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::projectionMatrices(float zNear, float zFar, Zirk_Matrix44* left, Zirk_Matrix44* right,
                                              bool leftHanded) {
    try {
        if (const EZKL_ErrorCode check = checkOutputPair(left, right); check != EZKL_ErrorCode::None) return check;
        Zirk_ProjectionParams rawLeft{};
        Zirk_ProjectionParams rawRight{};
        IZKLHeadset& self = *this;
        // Null is forwarded for any output not asked for, so only the requested eyes are filled.
        const EZKL_ErrorCode result = self.GetRawProjectionValues(left != nullptr ? &rawLeft : nullptr,
                                                                  right != nullptr ? &rawRight : nullptr);
        if (result != EZKL_ErrorCode::None) return result;
        // Matrices are built into locals and copied out at the end, so no output changes unless
        // every step before it succeeds.
        Zirk_Matrix44 matrices[2];
        if (left != nullptr) projection(rawLeft, zNear, zFar, leftHanded, matrices[0]);
        if (right != nullptr) projection(rawRight, zNear, zFar, leftHanded, matrices[1]);
        leftHanded ? logGetProjectionMatricesLH_End() : logGetProjectionMatricesRH_End();
        if (left != nullptr) *left = matrices[0];
        if (right != nullptr) *right = matrices[1];
        return EZKL_ErrorCode::None;
    } catch (...) {
        // The log prefix names the public entry point that was called.
        LogLine(LogSeverity::Error, leftHanded ? "GetProjectionMatricesLH: " : "GetProjectionMatricesRH: ")
            << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZKLHeadset::GetProjectionMatricesLH(float zNear, float zFar, Zirk_Matrix44* left,
                                                   Zirk_Matrix44* right) {
    logGetProjectionMatricesLH();
    return projectionMatrices(zNear, zFar, left, right, true);
}

EZKL_ErrorCode ZKLHeadset::GetProjectionMatricesRH(float zNear, float zFar, Zirk_Matrix44* left,
                                                   Zirk_Matrix44* right) {
    logGetProjectionMatricesRH();
    return projectionMatrices(zNear, zFar, left, right, false);
}

// isRegistered is checked on each call, so a Metrics registration removed elsewhere is added again
// by the next metrics read.
void ZKLHeadset::ensureMetricsRegistered() {
    // The display metrics need no capability: the first operation that wants them asks for them for good.
    if (!isRegistered(EZKL_DataType::Metrics)) AddRegistration(EZKL_DataType::Metrics);
}

EZKL_ErrorCode ZKLHeadset::GetRawProjectionValues(Zirk_ProjectionParams* left, Zirk_ProjectionParams* right) {
    logGetRawProjectionValues();
    try {
        if (const EZKL_ErrorCode check = checkOutputPair(left, right); check != EZKL_ErrorCode::None) return check;
        // Registration comes first so the stream has been asked for before the metrics read below.
        ensureMetricsRegistered();
        SZKL_MetricsRecord metrics;
        readRecord(metrics, false);
        if (metrics.error != 0) return errorOf(metrics);
        logGetRawProjectionValues_End();
        // The four floats map in order to the four fields of Zirk_ProjectionParams.
        const auto params = [](const float (&p)[4]) { return Zirk_ProjectionParams{p[0], p[1], p[2], p[3]}; };
        if (left != nullptr) *left = params(metrics.projectionLeft);
        if (right != nullptr) *right = params(metrics.projectionRight);
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "GetRawProjectionValues: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZKLHeadset::GetEyeToHeadMatrices(Zirk_Matrix44* left, Zirk_Matrix44* right) {
    logGetEyeToHeadMatrices();
    try {
        if (const EZKL_ErrorCode check = checkOutputPair(left, right); check != EZKL_ErrorCode::None) return check;
        ensureMetricsRegistered();
        SZKL_MetricsRecord metrics;
        readRecord(metrics, false);
        if (metrics.error != 0) return errorOf(metrics);
        logGetEyeToHeadMatrices_End();
        // Each requested matrix is copied from the record as is, and null outputs are skipped.
        if (left != nullptr) toMatrix(metrics.eyeToHeadLeft, *left);
        if (right != nullptr) toMatrix(metrics.eyeToHeadRight, *right);
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "GetEyeToHeadMatrices: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZKLHeadset::GetIOD(float* iod) {
    logGetIOD();
    try {
        if (iod == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
        ensureMetricsRegistered();
        SZKL_MetricsRecord metrics;
        readRecord(metrics, false);
        if (metrics.error != 0) return errorOf(metrics);
        // Element 12 of the stored floats is the one doubled: a value of 0.032 gives an IOD of
        // 0.064, and the left matrix is not read.
        logGetIOD_End();
        // The right eye sits half the interocular distance to the right of the head's centre.
        *iod = 2.0f * metrics.eyeToHeadRight[12];
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to get IOD: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

}  // namespace Zirk
