#pragma once
// Zirk::IRenderTexture: a render target whose pixels are also a texture, so that what one pass draws can be
// sampled by another, shared with another process or shared with a second graphics API.

#include "render/IRenderTarget.h"
#include "render/SharedTextureInfo.h"
#include "RuntimeCommon/Optional.h"

#include <memory>

namespace Zirk {

class ITexture;
struct RenderTextureDesc;

class IRenderTexture : public IRenderTarget {
public:
    // The size of the texture.
    glm::ivec2 size() override;

    // The texture holding the pixels. The first call makes this render texture the owner of a
    // Zirk::Texture; it needs this render texture to be held by a std::shared_ptr.
    const std::shared_ptr<ITexture>& texture();
    // Engaged when another process can open the texture.
    const Util::Optional<SharedTextureInfo>& sharedInfo() const { return sharedInfo_; }

protected:
    // Takes the desc's lockable, texture (an empty one throws the NotNull error) and shared-texture info.
    IRenderTexture(std::shared_ptr<IRenderingBackend> owner, RenderTextureDesc& desc);

private:
    NotNull<std::shared_ptr<ITexture>> texture_;
    Util::Optional<SharedTextureInfo> sharedInfo_;
    bool textureLinked_ = false;
};

}  // namespace Zirk
