#pragma once
// The factories through which the rest of the system gets a rendering back end.

#include "api/ZirkTypes.h"
#include "render/AdapterId.h"
#include "render/IRenderingBackend.h"

#include <cstdint>
#include <memory>

namespace Zirk {

// The bits of createBackend's flags; bit 0 wins when both are set.
constexpr std::int32_t kBackendFlagDirect3D = 1;
constexpr std::int32_t kBackendFlagOpenGL = 2;

// A back end on the application's device or context, chosen by the record's graphics API: DirectX gives a
// Direct3D 11 back end on the device of the record's texture, OpenGL one on the GL context current on the
// calling thread; any other API gives an empty pointer. Construction failures propagate.
std::shared_ptr<IRenderingBackend> createBackendForTexture(const Zirk_CompositorTexture& texture);

// A back end with a device or context of its own: Direct3D 11 on the adapter with that identity (a null
// `adapter` is taken as the all-zero identity, which no adapter has: the default adapter) when bit 0 is set,
// else OpenGL on a hidden window of its own when bit 1 is set (the adapter is not used), else empty.
std::shared_ptr<IRenderingBackend> createBackend(const AdapterId* adapter, std::int32_t flags);

}  // namespace Zirk
