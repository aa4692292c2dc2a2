#pragma once
// Trace points: hooks at the start and end of the client's operations, forwarded to an outside trace
// library when ALLOW_TRACE_LOGGING is on. The library (TRACE_DLL_PATH) is loaded by the first trace point
// of the process and never unloaded; each trace point calls the library's export of its own name with two
// 64-bit integers. With tracing off, or without the library or the export, a trace point does nothing.
//
// A configuration error (such as an ALLOW_TRACE_LOGGING that is no boolean) passes out of the trace point,
// and the next trace point reads the configuration again.

#include <cstdint>

// Forwards (a, b) to the trace library's export `name`, looking it up on the first call of that name.
void callTraceFunction(const char* name, std::uint64_t a, std::uint64_t b);

// Returns a sync-wait result 0 to 4 unchanged; throws "Invalid wait result: <n>" for any other value.
std::int32_t checkWaitResult(std::int32_t result);

// Headset client.
void logInitialise();
void logCheckEyesClosed();
void logCheckEyesTracked();
void logCheckSoftwareVersions();
void logGetSoftwareVersions();
void logEnsureEyeTrackingCalibration();
void logGetEyeToHeadMatrices();
void logGetEyeToHeadMatrices_End();
void logGetGazeConvergence();
void logGetGazeConvergence_End();
void logGetGazeVector();
void logGetGazeVector_End();
void logGetGazeVectors();
void logGetGazeVectors_End();
void logGetHmdPose();
void logGetIOD();
void logGetIOD_End();
void logGetPoseByIndex();
void logGetPoseByIndex_End();
void logGetProjectionMatricesLH();
void logGetProjectionMatricesLH_End();
void logGetProjectionMatricesRH();
void logGetProjectionMatricesRH_End();
void logGetRawProjectionValues();
void logGetRawProjectionValues_End();
void logIsEyeTrackingCalibrated();
void logIsEyeTrackingCalibrating();
void logIsEyeTrackingEnabled();
void logIsEyeTrackingReady();
void logIsHardwareConnected();
void logIsHardwareReady();
void logIsMotionReady();
void logIsPositionReady();
void logManualDriftCorrection3D();
void logTareOrientationSensor();
void logTarePositionSensors();
void logTriggerOnePointCalibration();

// Compositor client.
void logClientSubmit();
void logInternalSubmit();
void logClientFrameIncrement();
void logWaitForRenderPose_Start();
// Checks the wait's result first (checkWaitResult, whether or not tracing is on), then passes (result,
// elapsed steady-clock nanoseconds).
void logWaitForRenderPose_End(std::int32_t result, std::uint64_t elapsed);
