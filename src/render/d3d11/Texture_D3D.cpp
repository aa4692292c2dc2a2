#include "render/d3d11/Texture_D3D.h"

#include "render/d3d11/Backend_D3D.h"

#include <stdexcept>

namespace Zirk {

Texture_D3D::Texture_D3D(const std::shared_ptr<Backend_D3D>& owner, win32::ID3D11Texture2D*)
    : Texture(owner, {0, 0}), Base_D3D(*owner), samplerState_(nullptr) {}
Texture_D3D::~Texture_D3D() = default;
bool Texture_D3D::isValid() { return false; }
std::unique_ptr<TextureRef> Texture_D3D::createTextureRef() { throw std::logic_error("Texture_D3D: not built yet"); }
win32::DXGI_FORMAT Texture_D3D::viewFormat(win32::DXGI_FORMAT format) { return format; }
glm::ivec2 Texture_D3D::upload(const Image&, bool, bool) { throw std::logic_error("Texture_D3D: not built yet"); }

RenderTexture_D3D::RenderTexture_D3D(const std::shared_ptr<Backend_D3D>& owner, std::int32_t width,
                                     std::int32_t height, SharedTextureAccess access)
    : RenderTexture_D3D(owner, create(owner, width, height, access)) {}
RenderTexture_D3D::RenderTexture_D3D(const std::shared_ptr<Backend_D3D>& owner, const SharedTextureInfo& info,
                                     SharedTextureAccess)
    : RenderTexture_D3D(owner, open(owner, info)) {}
RenderTexture_D3D::RenderTexture_D3D(const std::shared_ptr<Backend_D3D>& owner, Made made)
    : RenderTextureBase(owner, std::move(made.desc)), Base_D3D(*owner), renderTargetView_(std::move(made.view)) {}
RenderTexture_D3D::~RenderTexture_D3D() = default;
std::unique_ptr<IRenderPass> RenderTexture_D3D::createRenderPass() {
    throw std::logic_error("RenderTexture_D3D: not built yet");
}
RenderTexture_D3D::Made RenderTexture_D3D::create(const std::shared_ptr<Backend_D3D>&, std::int32_t, std::int32_t,
                                                  SharedTextureAccess) {
    throw std::logic_error("RenderTexture_D3D: not built yet");
}
RenderTexture_D3D::Made RenderTexture_D3D::open(const std::shared_ptr<Backend_D3D>&, const SharedTextureInfo&) {
    throw std::logic_error("RenderTexture_D3D: not built yet");
}
RenderTexture_D3D::Made RenderTexture_D3D::wrap(const std::shared_ptr<Backend_D3D>&,
                                                win32::ComRef<win32::ID3D11Texture2D>,
                                                Util::Optional<SharedTextureInfo>) {
    throw std::logic_error("RenderTexture_D3D: not built yet");
}

}  // namespace Zirk
