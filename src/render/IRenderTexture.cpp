/*
 * Wraps a texture as a render target: its size comes from the texture, and texture() links a
 * common Texture back to this render texture once, on first use.
 */
#include "render/IRenderTexture.h"

#include "render/common/RenderTextureBase.h"
#include "render/common/Texture.h"

namespace Zirk {

IRenderTexture::IRenderTexture(std::shared_ptr<IRenderingBackend> owner, RenderTextureDesc& desc)
    : IRenderTarget(std::move(owner), desc.lockable),
      texture_(std::move(desc.texture)),
      sharedInfo_(desc.sharedInfo) {}

glm::ivec2 IRenderTexture::size() { return texture_->size(); }

const std::shared_ptr<ITexture>& IRenderTexture::texture() {
    if (!textureLinked_) {
        // Done lazily because shared_from_this cannot work inside the constructor.
        if (auto* common = dynamic_cast<Texture*>(texture_.get().get())) common->setOwner(shared_from_this());
        textureLinked_ = true;
    }
    return texture_.get();
}

}  // namespace Zirk
