/*
 * Builds rendering back ends: createBackendForTexture picks one by the texture's graphics API,
 * createBackend by flag bits. Both go through makeBackend, so each back end is owned by a shared
 * pointer from the start.
 */
#include "render/BackendFactory.h"

#include "render/d3d11/Backend_D3D.h"
#include "render/opengl/Backend_OGL_Win32.h"

namespace Zirk {

namespace {

// Made alone and then handed to a shared pointer, which makes shared_from_this work in it.
template <class Backend, class... Args>
std::shared_ptr<IRenderingBackend> makeBackend(Args&&... args) {
    std::unique_ptr<Backend> made = std::make_unique<Backend>(std::forward<Args>(args)...);
    return std::shared_ptr<IRenderingBackend>(std::move(made));
}

}  // namespace

std::shared_ptr<IRenderingBackend> createBackendForTexture(const Zirk_CompositorTexture& texture) {
    switch (texture.graphicsAPI) {
        case Zirk_GraphicsAPI_DirectX:
            return makeBackend<Backend_D3D_NoDisplay>(texture);
        case Zirk_GraphicsAPI_OpenGL:
            return makeBackend<Backend_OGL_Win32>(texture);
        default:
            return nullptr;
    }
}

std::shared_ptr<IRenderingBackend> createBackend(const AdapterId* adapter, std::int32_t flags) {
    // Tested before OpenGL, so flags 3 give Direct3D; a null adapter is passed on as the all-zero
    // identity.
    if (flags & kBackendFlagDirect3D) return makeBackend<Backend_D3D_NoDisplay>(adapter ? *adapter : AdapterId());
    if (flags & kBackendFlagOpenGL) return makeBackend<Backend_OGL_Win32>();
    return nullptr;
}

}  // namespace Zirk
