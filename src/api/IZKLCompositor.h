// The compositor client's object interfaces for C++ callers: IZKLCompositor (the public operations) and
// IZKLCompositorInternal (for renderers that draw straight into the layers' shared textures). Make one with
// Zirk::GetZKLCompositor and free it by deleting the interface pointer. The order of the virtual operations
// is part of the interface and never changes.
#pragma once

#include "api/ZirkTypes.h"
#include "RuntimeCommon/Enums.h"

#include <cstddef>
#include <cstdint>

#ifndef ZIRK_EXPORT
#define ZIRK_EXPORT __attribute__((visibility("default")))
#endif

// A layer's creation record as the client sends it: the public record with its alpha mode turned into
// disableBlending.
struct SZKL_CompositorLayerCreateInfo {
    std::int32_t type;  // a Zirk_CompositorLayerType value
    bool disableTimeWarp;
    bool disableBlending;
    bool disableFading;
    bool disableDistortion;
};

namespace Zirk {

class IRenderingBackend;
class IRenderTexture;

class IZKLCompositor {
public:
    virtual EZKL_ErrorCode CreateLayer(const Zirk_CompositorLayerCreateInfo* info,
                                       Zirk_CompositorLayer* outLayer) = 0;                            // 0
    virtual EZKL_ErrorCode SubmitGroup(const Zirk_CompositorLayerSubmitInfo* submitInfo,
                                       std::size_t layerCount) = 0;                                    // 1
    virtual EZKL_ErrorCode WaitForRenderPose(Zirk_Pose* outPose) = 0;                                  // 2
    virtual EZKL_ErrorCode GetLastRenderPose(Zirk_Pose* outPose) = 0;                                  // 3
    virtual ~IZKLCompositor() = default;                                                               // 4
    virtual EZKL_ErrorCode IsReady(bool* out) = 0;                                                     // 5
    virtual EZKL_ErrorCode GetAdapterId(Zirk_AdapterId* out) = 0;                                      // 6

    // Frees the memory of a compositor client deleted through any of its interfaces, with the allocator
    // that made it. Never throws.
    ZIRK_EXPORT static void operator delete(void* pointer);
    static void* operator new(std::size_t size);
};

class IZKLCompositorInternal : public IZKLCompositor {
public:
    using IZKLCompositor::CreateLayer;
    virtual EZKL_ErrorCode CreateLayer(const SZKL_CompositorLayerCreateInfo* info,
                                       Zirk_CompositorLayer* outLayer) = 0;                            // 7
    virtual EZKL_ErrorCode SetRenderingBackend(IRenderingBackend* backend) = 0;                        // 8
    // Not owned: the client keeps it. Throws on every failure.
    virtual IRenderTexture* GetLayerTexture(std::int32_t layerId, Zirk_Eye eye) = 0;                   // 9
    virtual EZKL_ErrorCode LockLayer(std::int32_t layerId) = 0;                                        // 10
    virtual void UnlockLayer(std::int32_t layerId) = 0;                                                // 11
};

// A new compositor client, which starts connecting to the compositor at once (poll IsReady to learn when it
// is connected); null (and one Error line) when it cannot be made. Never throws.
ZIRK_EXPORT IZKLCompositor* GetZKLCompositor();

}  // namespace Zirk
