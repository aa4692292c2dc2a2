// The exported compositor functions: each checks its handle (and createLayer its input), forwards to one
// operation of the compositor client and returns its code unchanged.
#include "api/ApiGuard.h"
#include "api/IZKLCompositor.h"
#include "api/ZirkApi.h"

#include "RuntimeCommon/ErrorStream.h"

#include <memory>

using Zirk::IZKLCompositor;
using Zirk::api::compositorRegistry;
using Zirk::api::guardApiCall;
using Zirk::api::headsetRegistry;
using Zirk::api::refuseHandle;

namespace {

// A handle is the address of the compositor client's public interface.
IZKLCompositor& compositorOf(Zirk_Compositor* handle) { return *reinterpret_cast<IZKLCompositor*>(handle); }

template <class... Args, class... Given>
Zirk_ErrorCode forward(Zirk_Compositor* handle, EZKL_ErrorCode (IZKLCompositor::*operation)(Args...),
                       Given... args) {
    return guardApiCall(compositorRegistry(), handle,
                        [&](Zirk_Compositor* live) { return (compositorOf(live).*operation)(args...); });
}

}  // namespace

extern "C" {

Zirk_ErrorCode zirk_Headset_createCompositor(Zirk_Headset* headset, Zirk_Compositor** outCompositor) {
    // The headset is only checked: the client borrows whatever live headset it needs.
    return guardApiCall(headsetRegistry(), headset, [&](Zirk_Headset*) -> Zirk_ErrorCode {
        if (outCompositor == nullptr) return Zirk_ErrorCode_API_NullOutPointersOnly;
        // Owned here until its handle is entered: a failure before that deletes it.
        std::unique_ptr<IZKLCompositor> compositor(Zirk::GetZKLCompositor());
        if (!compositor) makeErrorStream("GetZKLCompositor returned null");
        auto* handle = reinterpret_cast<Zirk_Compositor*>(compositor.get());
        compositorRegistry().enter(handle);
        compositor.release();
        *outCompositor = handle;
        return Zirk_ErrorCode_None;
    });
}

Zirk_ErrorCode zirk_Compositor_destroy(Zirk_Compositor* compositor) {
    return guardApiCall([&]() -> Zirk_ErrorCode {
        // A compositor client of the parent that forked this process: only this process's handle goes.
        if (compositorRegistry().forgetInherited(compositor)) {
            Zirk::api::freeInherited(&compositorOf(compositor));
            return Zirk_ErrorCode_None;
        }
        // Not a guarded call: it would wait for itself. Of concurrent destroys one goes on.
        if (!compositorRegistry().beginRemoval(compositor)) return refuseHandle(compositor);
        compositorRegistry().completeRemoval(compositor);
        delete &compositorOf(compositor);
        return Zirk_ErrorCode_None;
    });
}

Zirk_ErrorCode zirk_Compositor_createLayer(Zirk_Compositor* compositor, const Zirk_CompositorLayerCreateInfo* layerInfo,
                                           Zirk_CompositorLayer* outLayer) {
    return guardApiCall(compositorRegistry(), compositor, [&](Zirk_Compositor* live) -> Zirk_ErrorCode {
        if (layerInfo == nullptr) return Zirk_ErrorCode_API_NullInPointer;
        return static_cast<Zirk_ErrorCode>(compositorOf(live).CreateLayer(layerInfo, outLayer));
    });
}

Zirk_ErrorCode zirk_Compositor_submit(Zirk_Compositor* compositor, const Zirk_CompositorLayerSubmitInfo* submitInfo,
                                      size_t layerCount) {
    return forward(compositor, &IZKLCompositor::SubmitGroup, submitInfo, layerCount);
}

Zirk_ErrorCode zirk_Compositor_waitForRenderPose(Zirk_Compositor* compositor, Zirk_Pose* outPose) {
    return forward(compositor, &IZKLCompositor::WaitForRenderPose, outPose);
}

Zirk_ErrorCode zirk_Compositor_getLastRenderPose(Zirk_Compositor* compositor, Zirk_Pose* outPose) {
    return forward(compositor, &IZKLCompositor::GetLastRenderPose, outPose);
}

Zirk_ErrorCode zirk_Compositor_isReady(Zirk_Compositor* compositor, bool* outIsReady) {
    return forward(compositor, &IZKLCompositor::IsReady, outIsReady);
}

Zirk_ErrorCode zirk_Compositor_getAdapterId(Zirk_Compositor* compositor, Zirk_AdapterId* outAdapterId) {
    return forward(compositor, &IZKLCompositor::GetAdapterId, outAdapterId);
}

}  // extern "C"
