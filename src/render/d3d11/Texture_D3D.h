#pragma once
// The textures of the Direct3D 11 back end: Texture_D3D, sampled by entities, and RenderTexture_D3D, drawn
// into by passes and shareable with another process by its legacy shared handle.

#include "render/RenderTypes.h"
#include "render/SharedTextureInfo.h"
#include "render/common/RenderTextureBase.h"
#include "render/common/Texture.h"
#include "render/d3d11/D3DCommon.h"
#include "RuntimeCommon/NotNull.h"

namespace Zirk {

class Texture_D3D : public Texture, public Base_D3D {
public:
    // Over `texture` (which may be null: the texture is then not valid until its first upload). Makes the
    // sampler, and the shader-resource view of a given texture (typeless formats seen through a typed view).
    Texture_D3D(const std::shared_ptr<Backend_D3D>& owner, win32::ID3D11Texture2D* texture);
    ~Texture_D3D() override;

    bool isValid() override;
    std::unique_ptr<TextureRef> createTextureRef() override;

    win32::ID3D11Texture2D* d3dTexture() const { return texture_.Get(); }
    win32::ID3D11ShaderResourceView* shaderResourceView() const { return shaderResourceView_.Get(); }
    win32::ID3D11SamplerState* samplerState() const { return samplerState_.get().Get(); }

    // The format a shader-resource view of a texture of `format` is made with.
    static win32::DXGI_FORMAT viewFormat(win32::DXGI_FORMAT format);

protected:
    glm::ivec2 upload(const Image& image, bool take, bool recreate) override;

private:
    NotNull<win32::ComRef<win32::ID3D11SamplerState>> samplerState_;
    win32::ComRef<win32::ID3D11Texture2D> texture_;
    win32::ComRef<win32::ID3D11ShaderResourceView> shaderResourceView_;
};

class RenderTexture_D3D : public RenderTextureBase, public Base_D3D {
public:
    // A new RGBA texture; shareable (its SharedTextureInfo engaged) unless access is None.
    RenderTexture_D3D(const std::shared_ptr<Backend_D3D>& owner, std::int32_t width, std::int32_t height,
                      SharedTextureAccess access);
    // The texture another process shared; all 128 bytes of `info` are kept.
    RenderTexture_D3D(const std::shared_ptr<Backend_D3D>& owner, const SharedTextureInfo& info,
                      SharedTextureAccess access);
    ~RenderTexture_D3D() override;

    std::unique_ptr<IRenderPass> createRenderPass() override;

    win32::ID3D11RenderTargetView* renderTargetView() const { return renderTargetView_.Get(); }

private:
    // What the base parts are made from.
    struct Made {
        RenderTextureDesc desc;
        win32::ComRef<win32::ID3D11RenderTargetView> view;
    };
    RenderTexture_D3D(const std::shared_ptr<Backend_D3D>& owner, Made made);

    static Made create(const std::shared_ptr<Backend_D3D>& owner, std::int32_t width, std::int32_t height,
                       SharedTextureAccess access);
    static Made open(const std::shared_ptr<Backend_D3D>& owner, const SharedTextureInfo& info);
    // The Texture_D3D and render-target view over a texture just made or opened.
    static Made wrap(const std::shared_ptr<Backend_D3D>& owner, win32::ComRef<win32::ID3D11Texture2D> texture,
                     Util::Optional<SharedTextureInfo> info);

    win32::ComRef<win32::ID3D11RenderTargetView> renderTargetView_;
};

}  // namespace Zirk
