// The exported headset and research functions: each checks its handle and its own arguments, forwards to
// one operation of the headset's interfaces and returns its code unchanged.
#include "api/ApiGuard.h"
#include "api/IZKLHeadset.h"
#include "api/ZirkApi.h"
#include "api/ZirkLayout.h"

#include "RuntimeCommon/ErrorStream.h"

#include <memory>

using Zirk::IZKLHeadset;
using Zirk::IZKLHeadsetResearch;
using Zirk::api::guardApiCall;
using Zirk::api::headsetRegistry;
using Zirk::api::refuseCall;
using Zirk::api::refuseHandle;
using Zirk::api::researchHeadsetRegistry;

namespace {

// A handle is the address of the headset object, which is also where its interfaces start.
IZKLHeadset& headsetOf(Zirk_Headset* handle) { return *reinterpret_cast<IZKLHeadset*>(handle); }
// A research handle has the same address as its headset's handle, since getResearchHeadset hands
// out the headset handle reinterpreted; so it is read as the headset interface and then converted
// to the research interface.
IZKLHeadsetResearch& researchOf(Zirk_ResearchHeadset* handle) {
    return static_cast<IZKLHeadsetResearch&>(*reinterpret_cast<IZKLHeadset*>(handle));
}
// The inverse of headsetOf: the handle issued for a headset is its interface's address.
Zirk_Headset* handleOf(IZKLHeadset* headset) { return reinterpret_cast<Zirk_Headset*>(headset); }

// One forwarding export per headset operation.
template <class... Args, class... Given>
Zirk_ErrorCode forward(Zirk_Headset* handle, EZKL_ErrorCode (IZKLHeadset::*operation)(Args...), Given... args) {
    // Goes through guardApiCall's registry form: a null, unentered, removing or inherited handle
    // is refused before the operation runs, and the operation's EZKL_ErrorCode is cast to the Zirk
    // code unchanged. Arguments are copied here and converted to the operation's parameter types
    // at the call.
    return guardApiCall(headsetRegistry(), handle,
                        [&](Zirk_Headset* live) { return (headsetOf(live).*operation)(args...); });
}

// The same for research handles, checked in the research registry, where a handle is live only
// once getResearchHeadset has entered it and until its headset's destroy removes it.
template <class... Args, class... Given>
Zirk_ErrorCode forwardResearch(Zirk_ResearchHeadset* handle, EZKL_ErrorCode (IZKLHeadsetResearch::*operation)(Args...),
                               Given... args) {
    return guardApiCall(researchHeadsetRegistry(), handle,
                        [&](Zirk_ResearchHeadset* live) { return (researchOf(live).*operation)(args...); });
}

// Deletes through the headset interface, as zirk_Headset_destroy does, so that a headset that
// fails before its handle is entered is deleted on every way out.
struct HeadsetDeleter {
    void operator()(IZKLHeadset* headset) const { delete headset; }
};

}  // namespace

extern "C" {

// There is no handle to check yet, so only the plain guard runs; an exception anywhere inside
// gives Zirk_ErrorCode_UnknownError.
Zirk_ErrorCode zirk_createHeadset(Zirk_ClientCapabilities capabilities, Zirk_Headset** outHeadset) {
    return guardApiCall([&]() -> Zirk_ErrorCode {
        // Checked before any headset is made, so a null out pointer costs nothing.
        if (outHeadset == nullptr) return Zirk_ErrorCode_API_NullOutPointersOnly;
        // Owned here until its handle is entered: every failure before that deletes it.
        std::unique_ptr<IZKLHeadset, HeadsetDeleter> headset(Zirk::GetZKLHeadset());
        // The error stream throws; the guard turns that into Zirk_ErrorCode_UnknownError with one
        // log line.
        if (!headset) makeErrorStream("GetZKLHeadset returned null");
        // Initialised before it is entered, so no other call can reach a half-made headset; a
        // failing code is returned as it is, the headset is deleted on the way out, and outHeadset
        // is left untouched.
        const EZKL_ErrorCode result = headset->Initialise(capabilities);
        if (result != EZKL_ErrorCode::None) return static_cast<Zirk_ErrorCode>(result);
        Zirk_Headset* handle = handleOf(headset.get());
        // Entered before release: if entering throws, the unique_ptr still deletes the headset,
        // and once released only destroy deletes it.
        headsetRegistry().enter(handle);
        headset.release();
        *outHeadset = handle;
        return Zirk_ErrorCode_None;
    });
}

Zirk_ErrorCode zirk_logText(Zirk_LogLevel level, const char* utf8Text) {
    return guardApiCall([&]() -> Zirk_ErrorCode {
        // A null text is answered as an invalid argument here, not with a null-pointer code.
        if (utf8Text == nullptr) return Zirk_ErrorCode_API_InvalidArgument;
        LogSeverity severity;
        switch (level) {
        // An application's warnings are written as debug lines and its errors as warnings.
        case Zirk_LogLevel_Debug:
        case Zirk_LogLevel_Warning: severity = LogSeverity::Debug; break;
        case Zirk_LogLevel_Error: severity = LogSeverity::Warning; break;
        // Any other value, including one outside the enum, writes nothing.
        default: return Zirk_ErrorCode_API_InvalidEnumValue;
        }
        LogLine(severity, utf8Text);  // an empty text writes nothing
        return Zirk_ErrorCode_None;
    });
}

Zirk_ErrorCode zirk_Headset_destroy(Zirk_Headset* headset) {
    return guardApiCall([&]() -> Zirk_ErrorCode {
        // The research handle, if one was ever handed out, has this same address.
        auto* research = reinterpret_cast<Zirk_ResearchHeadset*>(headset);
        // A headset of the parent that forked this process: only this process's handles go.
        if (headsetRegistry().forgetInherited(headset)) {
            // Result ignored: false when no research handle was entered for this headset.
            researchHeadsetRegistry().forgetInherited(research);
            // The object is freed without its destructor; both of this process's handles for it
            // are already gone.
            Zirk::api::freeInherited(&headsetOf(headset));
            return Zirk_ErrorCode_None;
        }
        // Not a guarded call: it would wait for itself. Of concurrent destroys one goes on, the others are
        // refused; from here on every call with either handle is refused.
        if (!headsetRegistry().beginRemoval(headset)) return refuseHandle(headset);
        // Result ignored: false when no research handle was ever entered; from here later research
        // calls are refused as well.
        researchHeadsetRegistry().beginRemoval(research);
        // The headset's calls end first, so no getResearchHeadset is left to enter the research handle;
        // then the research handle's.
        headsetRegistry().completeRemoval(headset);
        // Waits for the research calls in flight; does nothing when no research handle was
        // entered.
        researchHeadsetRegistry().completeRemoval(research);
        // Both handles are gone before the object, whose address a new headset may take at once.
        delete &headsetOf(headset);
        return Zirk_ErrorCode_None;
    });
}

Zirk_ErrorCode zirk_Headset_isHardwareConnected(Zirk_Headset* headset, bool* outHardwareConnected) {
    // Like every forward below, a refused handle gives Zirk_ErrorCode_API_InvalidArgument and one
    // log line, and the out pointer is passed on unchecked.
    return forward(headset, &IZKLHeadset::IsHardwareConnected, outHardwareConnected);
}

Zirk_ErrorCode zirk_Headset_isHardwareReady(Zirk_Headset* headset, bool* outHardwareReady) {
    return forward(headset, &IZKLHeadset::IsHardwareReady, outHardwareReady);
}

Zirk_ErrorCode zirk_Headset_checkSoftwareVersions(Zirk_Headset* headset) {
    return forward(headset, &IZKLHeadset::CheckSoftwareVersions);
}

Zirk_ErrorCode zirk_Headset_getSoftwareVersions(Zirk_Headset* headset, Zirk_Versions* outSoftwareVersions) {
    return forward(headset, &IZKLHeadset::GetSoftwareVersions, outSoftwareVersions);
}

Zirk_ErrorCode zirk_Headset_getHardwareInfo(Zirk_Headset* headset, Zirk_HeadsetHardwareInfo* outHardwareInfo) {
    // Unlike the plain forwards, a null out pointer is answered here without calling the headset;
    // the lambda returns EZKL_ErrorCode, which guardApiCall casts.
    return guardApiCall(headsetRegistry(), headset, [&](Zirk_Headset* live) {
        if (outHardwareInfo == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
        return headsetOf(live).GetHardwareInfo(outHardwareInfo);
    });
}

Zirk_ErrorCode zirk_Headset_waitForNextEyeFrame(Zirk_Headset* headset) {
    // The call holds the handle's entry for as long as the wait lasts, so a concurrent destroy
    // waits in completeRemoval until this returns.
    return forward(headset, &IZKLHeadset::WaitForNextEyeFrame);
}

Zirk_ErrorCode zirk_Headset_getGazeVectors(Zirk_Headset* headset, Zirk_GazeVector* outLeft,
                                           Zirk_GazeVector* outRight) {
    return forward(headset, &IZKLHeadset::GetGazeVectors, outLeft, outRight);
}

Zirk_ErrorCode zirk_Headset_getGazeVectors2D(Zirk_Headset* headset, Zirk_Vec2* outLeft, Zirk_Vec2* outRight) {
    return forward(headset, &IZKLHeadset::GetGazeVectors2D, outLeft, outRight);
}

Zirk_ErrorCode zirk_Headset_getGazeConvergence(Zirk_Headset* headset, Zirk_GazeConvergenceData* outConvergenceData) {
    return forward(headset, &IZKLHeadset::GetGazeConvergence, outConvergenceData);
}

Zirk_ErrorCode zirk_Headset_checkEyesClosed(Zirk_Headset* headset, Zirk_Eye* outEye) {
    return forward(headset, &IZKLHeadset::CheckEyesClosed, outEye);
}

Zirk_ErrorCode zirk_Headset_checkEyesTracked(Zirk_Headset* headset, Zirk_Eye* outEye) {
    return forward(headset, &IZKLHeadset::CheckEyesTracked, outEye);
}

Zirk_ErrorCode zirk_Headset_isEyeTrackingEnabled(Zirk_Headset* headset, bool* outEyeTrackingEnabled) {
    return forward(headset, &IZKLHeadset::IsEyeTrackingEnabled, outEyeTrackingEnabled);
}

Zirk_ErrorCode zirk_Headset_isEyeTrackingCalibrated(Zirk_Headset* headset, bool* outEyeTrackingCalibrated) {
    return forward(headset, &IZKLHeadset::IsEyeTrackingCalibrated, outEyeTrackingCalibrated);
}

Zirk_ErrorCode zirk_Headset_isEyeTrackingCalibrating(Zirk_Headset* headset, bool* outEyeTrackingCalibrating) {
    return forward(headset, &IZKLHeadset::IsEyeTrackingCalibrating, outEyeTrackingCalibrating);
}

Zirk_ErrorCode zirk_Headset_isEyeTrackingReady(Zirk_Headset* headset, bool* outEyeTrackingReady) {
    return forward(headset, &IZKLHeadset::IsEyeTrackingReady, outEyeTrackingReady);
}

Zirk_ErrorCode zirk_Headset_isMotionReady(Zirk_Headset* headset, bool* outMotionReady) {
    return forward(headset, &IZKLHeadset::IsMotionReady, outMotionReady);
}

Zirk_ErrorCode zirk_Headset_tareOrientationSensor(Zirk_Headset* headset) {
    return forward(headset, &IZKLHeadset::TareOrientationSensor);
}

Zirk_ErrorCode zirk_Headset_isPositionReady(Zirk_Headset* headset, bool* outPositionReady) {
    return forward(headset, &IZKLHeadset::IsPositionReady, outPositionReady);
}

Zirk_ErrorCode zirk_Headset_tarePositionSensors(Zirk_Headset* headset) {
    return forward(headset, &IZKLHeadset::TarePositionSensors);
}

Zirk_ErrorCode zirk_Headset_getLatestPose(Zirk_Headset* headset, Zirk_Pose* outPose) {
    // The latest pose is what the headset's GetHmdPose gives.
    return forward(headset, &IZKLHeadset::GetHmdPose, outPose);
}

Zirk_ErrorCode zirk_Headset_getProjectionMatricesLH(Zirk_Headset* headset, float zNear, float zFar,
                                                    Zirk_Matrix44* outLeftMat, Zirk_Matrix44* outRightMat) {
    // zNear and zFar go on as given, with no check of their order or sign here.
    return forward(headset, &IZKLHeadset::GetProjectionMatricesLH, zNear, zFar, outLeftMat, outRightMat);
}

Zirk_ErrorCode zirk_Headset_getProjectionMatricesRH(Zirk_Headset* headset, float zNear, float zFar,
                                                    Zirk_Matrix44* outLeftMat, Zirk_Matrix44* outRightMat) {
    return forward(headset, &IZKLHeadset::GetProjectionMatricesRH, zNear, zFar, outLeftMat, outRightMat);
}

Zirk_ErrorCode zirk_Headset_getRawProjectionValues(Zirk_Headset* headset, Zirk_ProjectionParams* outLeft,
                                                   Zirk_ProjectionParams* outRight) {
    return forward(headset, &IZKLHeadset::GetRawProjectionValues, outLeft, outRight);
}

Zirk_ErrorCode zirk_Headset_getEyeToHeadMatrices(Zirk_Headset* headset, Zirk_Matrix44* outLeft,
                                                 Zirk_Matrix44* outRight) {
    return forward(headset, &IZKLHeadset::GetEyeToHeadMatrices, outLeft, outRight);
}

Zirk_ErrorCode zirk_Headset_getIOD(Zirk_Headset* headset, float* outIOD) {
    return forward(headset, &IZKLHeadset::GetIOD, outIOD);
}

Zirk_ErrorCode zirk_Headset_ensureEyeTrackingCalibration(Zirk_Headset* headset) {
    return forward(headset, &IZKLHeadset::EnsureEyeTrackingCalibration);
}

Zirk_ErrorCode zirk_Headset_startEyeTrackingCalibration(Zirk_Headset* headset, bool restartIfRunning) {
    return forward(headset, &IZKLHeadset::StartEyeTrackingCalibration, restartIfRunning);
}

Zirk_ErrorCode zirk_Headset_stopEyeTrackingCalibration(Zirk_Headset* headset) {
    return forward(headset, &IZKLHeadset::StopEyeTrackingCalibration);
}

Zirk_ErrorCode zirk_Headset_getResearchHeadset(Zirk_Headset* headset, Zirk_ResearchCapabilities /*caps*/,
                                               Zirk_ResearchHeadset** outHeadset) {
    // Takes the call by hand instead of through the guarded form, because the research entry must
    // be made while this call still holds the headset, and enterUnless asks that call whether
    // removal has begun.
    return guardApiCall([&]() -> Zirk_ErrorCode {
        const auto call = headsetRegistry().beginCall(headset);
        if (!call) return refuseCall(call, headset);
        // Checked after the handle, so a dead handle with a null out pointer gets the
        // invalid-handle answer.
        if (outHeadset == nullptr) return Zirk_ErrorCode_API_NullOutPointersOnly;
        // Entered before it is handed out: the caller never holds a research handle that is not live. Not
        // once the headset's destroy has begun: its research removal may have looked for the entry already.
        auto* research = reinterpret_cast<Zirk_ResearchHeadset*>(headset);
        // The test runs under the research registry's lock. A destroy marks the headset before it
        // begins the research removal, so either that removal finds this entry or this call sees
        // removalBegun and refuses. A second call finds the entry already there and returns the
        // same handle.
        if (!researchHeadsetRegistry().enterUnless(research, [&] { return call.removalBegun(); }))
            return refuseHandle(headset);
        *outHeadset = research;
        return Zirk_ErrorCode_None;
    });
}

Zirk_ErrorCode zirk_ResearchHeadset_registerCapabilities(Zirk_ResearchHeadset* researchHeadset,
                                                         Zirk_ResearchCapabilities caps) {
    // caps is passed on unchecked.
    return forwardResearch(researchHeadset, &IZKLHeadsetResearch::RegisterCapabilities, caps);
}

Zirk_ErrorCode zirk_ResearchHeadset_unregisterCapabilities(Zirk_ResearchHeadset* researchHeadset,
                                                           Zirk_ResearchCapabilities caps) {
    return forwardResearch(researchHeadset, &IZKLHeadsetResearch::UnregisterCapabilities, caps);
}

Zirk_ErrorCode zirk_ResearchHeadset_getImage(Zirk_ResearchHeadset* researchHeadset, Zirk_ImageType type,
                                             Zirk_BitmapImage* outImage) {
    // The image type picks the research operation; outImage goes on unchecked, and any other type
    // value gives API_InvalidEnumValue without calling either operation.
    return guardApiCall(researchHeadsetRegistry(), researchHeadset, [&](Zirk_ResearchHeadset* live) {
        switch (type) {
        case Zirk_ImageType_StereoEye: return researchOf(live).GetEyeImageData(outImage);
        case Zirk_ImageType_Position: return researchOf(live).GetPositionImageData(outImage);
        default: return EZKL_ErrorCode::API_InvalidEnumValue;
        }
    });
}

Zirk_ErrorCode zirk_ResearchHeadset_getGaze(Zirk_ResearchHeadset* researchHeadset, Zirk_ResearchGaze* outGaze) {
    // Refused once its headset's destroy has begun, like every research call.
    return forwardResearch(researchHeadset, &IZKLHeadsetResearch::GetGaze, outGaze);
}

}  // extern "C"
