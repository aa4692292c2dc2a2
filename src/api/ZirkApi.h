/* The client library's C interface. Every function returns a Zirk_ErrorCode and never lets an exception
   out. Handles are opaque: make a headset with zirk_createHeadset, use it from any thread, end it with
   zirk_Headset_destroy; a call with a handle that is not live (null, destroyed, of another kind) returns
   Zirk_ErrorCode_API_InvalidArgument. zirk_Headset_destroy refuses every later call with the headset or its
   research handle (a second destroy too), waits until the calls already running with either have returned,
   and only then deletes the headset. */
#ifndef ZIRK_API_H
#define ZIRK_API_H

#include "api/ZirkTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZIRK_API __attribute__((visibility("default")))
#else
#define ZIRK_API
#endif

ZIRK_API Zirk_ErrorCode zirk_createHeadset(Zirk_ClientCapabilities capabilities, Zirk_Headset** outHeadset);
ZIRK_API Zirk_ErrorCode zirk_logText(Zirk_LogLevel level, const char* utf8Text);

ZIRK_API Zirk_ErrorCode zirk_Headset_destroy(Zirk_Headset* headset);
ZIRK_API Zirk_ErrorCode zirk_Headset_isHardwareConnected(Zirk_Headset* headset, bool* outHardwareConnected);
ZIRK_API Zirk_ErrorCode zirk_Headset_isHardwareReady(Zirk_Headset* headset, bool* outHardwareReady);
ZIRK_API Zirk_ErrorCode zirk_Headset_checkSoftwareVersions(Zirk_Headset* headset);
ZIRK_API Zirk_ErrorCode zirk_Headset_getSoftwareVersions(Zirk_Headset* headset, Zirk_Versions* outSoftwareVersions);
ZIRK_API Zirk_ErrorCode zirk_Headset_getHardwareInfo(Zirk_Headset* headset, Zirk_HeadsetHardwareInfo* outHardwareInfo);
ZIRK_API Zirk_ErrorCode zirk_Headset_waitForNextEyeFrame(Zirk_Headset* headset);
ZIRK_API Zirk_ErrorCode zirk_Headset_getGazeVectors(Zirk_Headset* headset, Zirk_GazeVector* outLeft,
                                                    Zirk_GazeVector* outRight);
ZIRK_API Zirk_ErrorCode zirk_Headset_getGazeVectors2D(Zirk_Headset* headset, Zirk_Vec2* outLeft, Zirk_Vec2* outRight);
ZIRK_API Zirk_ErrorCode zirk_Headset_getGazeConvergence(Zirk_Headset* headset,
                                                        Zirk_GazeConvergenceData* outConvergenceData);
ZIRK_API Zirk_ErrorCode zirk_Headset_checkEyesClosed(Zirk_Headset* headset, Zirk_Eye* outEye);
ZIRK_API Zirk_ErrorCode zirk_Headset_checkEyesTracked(Zirk_Headset* headset, Zirk_Eye* outEye);
ZIRK_API Zirk_ErrorCode zirk_Headset_isEyeTrackingEnabled(Zirk_Headset* headset, bool* outEyeTrackingEnabled);
ZIRK_API Zirk_ErrorCode zirk_Headset_isEyeTrackingCalibrated(Zirk_Headset* headset, bool* outEyeTrackingCalibrated);
ZIRK_API Zirk_ErrorCode zirk_Headset_isEyeTrackingCalibrating(Zirk_Headset* headset, bool* outEyeTrackingCalibrating);
ZIRK_API Zirk_ErrorCode zirk_Headset_isEyeTrackingReady(Zirk_Headset* headset, bool* outEyeTrackingReady);
ZIRK_API Zirk_ErrorCode zirk_Headset_isMotionReady(Zirk_Headset* headset, bool* outMotionReady);
ZIRK_API Zirk_ErrorCode zirk_Headset_tareOrientationSensor(Zirk_Headset* headset);
ZIRK_API Zirk_ErrorCode zirk_Headset_isPositionReady(Zirk_Headset* headset, bool* outPositionReady);
ZIRK_API Zirk_ErrorCode zirk_Headset_tarePositionSensors(Zirk_Headset* headset);
ZIRK_API Zirk_ErrorCode zirk_Headset_getLatestPose(Zirk_Headset* headset, Zirk_Pose* outPose);
ZIRK_API Zirk_ErrorCode zirk_Headset_getProjectionMatricesLH(Zirk_Headset* headset, float zNear, float zFar,
                                                             Zirk_Matrix44* outLeftMat, Zirk_Matrix44* outRightMat);
ZIRK_API Zirk_ErrorCode zirk_Headset_getProjectionMatricesRH(Zirk_Headset* headset, float zNear, float zFar,
                                                             Zirk_Matrix44* outLeftMat, Zirk_Matrix44* outRightMat);
ZIRK_API Zirk_ErrorCode zirk_Headset_getRawProjectionValues(Zirk_Headset* headset, Zirk_ProjectionParams* outLeft,
                                                            Zirk_ProjectionParams* outRight);
ZIRK_API Zirk_ErrorCode zirk_Headset_getEyeToHeadMatrices(Zirk_Headset* headset, Zirk_Matrix44* outLeft,
                                                          Zirk_Matrix44* outRight);
ZIRK_API Zirk_ErrorCode zirk_Headset_getIOD(Zirk_Headset* headset, float* outIOD);
ZIRK_API Zirk_ErrorCode zirk_Headset_ensureEyeTrackingCalibration(Zirk_Headset* headset);
ZIRK_API Zirk_ErrorCode zirk_Headset_startEyeTrackingCalibration(Zirk_Headset* headset, bool restartIfRunning);
ZIRK_API Zirk_ErrorCode zirk_Headset_stopEyeTrackingCalibration(Zirk_Headset* headset);
/* A new compositor client with its own connection to the compositor; it does not belong to the headset and
   may outlive it. Wait for zirk_Compositor_isReady before creating layers. */
ZIRK_API Zirk_ErrorCode zirk_Headset_createCompositor(Zirk_Headset* headset, Zirk_Compositor** outCompositor);
ZIRK_API Zirk_ErrorCode zirk_Compositor_destroy(Zirk_Compositor* compositor);
ZIRK_API Zirk_ErrorCode zirk_Compositor_createLayer(Zirk_Compositor* compositor,
                                                    const Zirk_CompositorLayerCreateInfo* layerInfo,
                                                    Zirk_CompositorLayer* outLayer);
/* submitInfo points to layerCount records, one per layer. */
ZIRK_API Zirk_ErrorCode zirk_Compositor_submit(Zirk_Compositor* compositor,
                                               const Zirk_CompositorLayerSubmitInfo* submitInfo, size_t layerCount);
/* Blocks until the compositor's next frame (at most about 200 ms); outPose may be null. The pose is read
   from a live headset of the process: the application's when it has one, else one the library makes for
   its compositor clients. A headset destroyed on another thread during that read is deleted once the read
   has returned. */
ZIRK_API Zirk_ErrorCode zirk_Compositor_waitForRenderPose(Zirk_Compositor* compositor, Zirk_Pose* outPose);
ZIRK_API Zirk_ErrorCode zirk_Compositor_getLastRenderPose(Zirk_Compositor* compositor, Zirk_Pose* outPose);
ZIRK_API Zirk_ErrorCode zirk_Compositor_isReady(Zirk_Compositor* compositor, bool* outIsReady);
ZIRK_API Zirk_ErrorCode zirk_Compositor_getAdapterId(Zirk_Compositor* compositor, Zirk_AdapterId* outAdapterId);

/* The research view of a live headset: the same object, so the value equals the headset handle. It lives
   until the headset is destroyed; caps is not used (register with zirk_ResearchHeadset_registerCapabilities). */
ZIRK_API Zirk_ErrorCode zirk_Headset_getResearchHeadset(Zirk_Headset* headset, Zirk_ResearchCapabilities caps,
                                                        Zirk_ResearchHeadset** outHeadset);

ZIRK_API Zirk_ErrorCode zirk_ResearchHeadset_registerCapabilities(Zirk_ResearchHeadset* researchHeadset,
                                                                  Zirk_ResearchCapabilities caps);
ZIRK_API Zirk_ErrorCode zirk_ResearchHeadset_unregisterCapabilities(Zirk_ResearchHeadset* researchHeadset,
                                                                    Zirk_ResearchCapabilities caps);
/* The image points into the headset's own buffer of that type: valid until the next call for the same type
   on the same headset, or until the headset is destroyed. */
ZIRK_API Zirk_ErrorCode zirk_ResearchHeadset_getImage(Zirk_ResearchHeadset* researchHeadset, Zirk_ImageType type,
                                                      Zirk_BitmapImage* outImage);
ZIRK_API Zirk_ErrorCode zirk_ResearchHeadset_getGaze(Zirk_ResearchHeadset* researchHeadset, Zirk_ResearchGaze* outGaze);

#ifdef __cplusplus
}
#endif

#endif
