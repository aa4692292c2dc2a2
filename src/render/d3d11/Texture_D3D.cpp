/*
 * Builds the Direct3D 11 textures from an Image or around an existing ID3D11Texture2D. Texture_D3D
 * holds the texture, a linear-wrap sampler made per object, and a shader-resource view of the top
 * mip; upload either overwrites the texture in place or builds a new 2D or cube texture from the
 * image's layers. RenderTexture_D3D is made in two steps: the static create or open produce a Made
 * through wrap, and the private constructor hands its desc to the base and keeps its render-target
 * view. A shared texture's legacy handle travels in the first 8 bytes of SharedTextureInfo,
 * written by create and read back by open in the same little-endian order.
 */
#include "render/d3d11/Texture_D3D.h"

#include "render/IRenderPass.h"
#include "render/Image.h"
#include "render/TextureRef.h"
#include "render/d3d11/Backend_D3D.h"
#include "render/d3d11/D3D11RenderPass.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/SystemUtils.h"

#include <cstring>
#include <vector>

namespace Zirk {

namespace {

// Trilinear filtering and wrapping on all three axes; with MaxLOD unbounded the sampler itself
// limits no mip, so only the view's single level decides what is read.
win32::ComRef<win32::ID3D11SamplerState> makeSampler(win32::ID3D11Device* device) {
    win32::D3D11_SAMPLER_DESC desc{};
    desc.Filter = win32::D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    desc.AddressU = win32::D3D11_TEXTURE_ADDRESS_WRAP;
    desc.AddressV = win32::D3D11_TEXTURE_ADDRESS_WRAP;
    desc.AddressW = win32::D3D11_TEXTURE_ADDRESS_WRAP;
    desc.MipLODBias = 0;
    desc.MaxAnisotropy = 0;
    desc.ComparisonFunc = win32::D3D11_COMPARISON_NEVER;
    desc.MinLOD = 0;
    desc.MaxLOD = win32::D3D11_FLOAT32_MAX;
    win32::ComRef<win32::ID3D11SamplerState> sampler;
    throwIfFailed(device->CreateSamplerState(&desc, sampler.ReleaseAndGetAddressOf()), "CreateSamplerState");
    return sampler;
}

// A null texture measures {0, 0}, which lets the constructor give the Texture base a size before
// its body checks for null.
glm::ivec2 sizeOf(win32::ID3D11Texture2D* texture) {
    if (!texture) return {0, 0};
    win32::D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    return {static_cast<int>(desc.Width), static_cast<int>(desc.Height)};
}

// A TEXTURE2D or TEXTURECUBE view of the top mip.
win32::ComRef<win32::ID3D11ShaderResourceView> makeView(win32::ID3D11Device* device, win32::ID3D11Texture2D* texture,
                                                        win32::DXGI_FORMAT format, bool cube) {
    // One mip only, matching upload's single-level textures; for a cube the six array slices are
    // seen as faces.
    win32::D3D11_SHADER_RESOURCE_VIEW_DESC desc{};
    desc.Format = format;
    if (cube) {
        desc.ViewDimension = win32::D3D11_SRV_DIMENSION_TEXTURECUBE;
        desc.TextureCube.MostDetailedMip = 0;
        desc.TextureCube.MipLevels = 1;
    } else {
        desc.ViewDimension = win32::D3D11_SRV_DIMENSION_TEXTURE2D;
        desc.Texture2D.MostDetailedMip = 0;
        desc.Texture2D.MipLevels = 1;
    }
    win32::ComRef<win32::ID3D11ShaderResourceView> view;
    throwIfFailed(device->CreateShaderResourceView(texture, &desc, view.ReleaseAndGetAddressOf()),
                  "CreateResourceView");
    NotNull<win32::ID3D11ShaderResourceView*>::check(view.Get());
    return view;
}

// RGB8 and RGBA8 share a format because upload converts RGB8 to RGBA8 before using the data; an
// unknown format throws, the return only ending the function.
win32::DXGI_FORMAT textureFormatOf(std::int32_t pixelFormat) {
    switch (pixelFormat) {
        case kPixelFormatR8:
            return win32::DXGI_FORMAT_R8_UNORM;
        case kPixelFormatRGB8:
        case kPixelFormatRGBA8:
            return win32::DXGI_FORMAT_R8G8B8A8_UNORM;
        case kPixelFormatDXT1:
            return win32::DXGI_FORMAT_BC1_UNORM;
        default:
            makeErrorStream("Invalid image format: ") << pixelFormat;
            return win32::DXGI_FORMAT_UNKNOWN;
    }
}

}  // namespace

// Typeless formats cannot be viewed directly, so each is paired with a typed format of the same
// layout, e.g. R8G8B8A8_TYPELESS gives R8G8B8A8_UNORM; any other format passes through unchanged.
win32::DXGI_FORMAT Texture_D3D::viewFormat(win32::DXGI_FORMAT format) {
    using namespace win32;
    switch (format) {
        case DXGI_FORMAT_R32G32B32A32_TYPELESS: return DXGI_FORMAT_R32G32B32A32_UINT;
        case DXGI_FORMAT_R32G32B32_TYPELESS: return DXGI_FORMAT_R32G32B32_UINT;
        case DXGI_FORMAT_R16G16B16A16_TYPELESS: return DXGI_FORMAT_R16G16B16A16_UNORM;
        case DXGI_FORMAT_R32G32_TYPELESS: return DXGI_FORMAT_R32G32_UINT;
        case DXGI_FORMAT_R32G8X24_TYPELESS: return DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS;
        case DXGI_FORMAT_R10G10B10A2_TYPELESS: return DXGI_FORMAT_R10G10B10A2_UINT;
        case DXGI_FORMAT_R8G8B8A8_TYPELESS: return DXGI_FORMAT_R8G8B8A8_UNORM;
        case DXGI_FORMAT_B8G8R8A8_TYPELESS: return DXGI_FORMAT_B8G8R8A8_UNORM;
        default: return format;
    }
}

// Members are initialised in declaration order, so the sampler exists before texture_ is taken; a
// null texture gets no view until its first upload.
Texture_D3D::Texture_D3D(const std::shared_ptr<Backend_D3D>& owner, win32::ID3D11Texture2D* texture)
    : Texture(owner, sizeOf(texture)), Base_D3D(*owner), samplerState_(makeSampler(d3dDevice)), texture_(texture) {
    if (texture_) {
        win32::D3D11_TEXTURE2D_DESC desc{};
        texture_->GetDesc(&desc);
        shaderResourceView_ = makeView(d3dDevice, texture_.Get(), viewFormat(desc.Format), false);
    }
}

// The view refers to the texture, so it is released first.
Texture_D3D::~Texture_D3D() {
    shaderResourceView_.Reset();
    texture_.Reset();
}

// Only the texture's presence counts; a texture made over null stays invalid until an upload
// builds one.
bool Texture_D3D::isValid() { return static_cast<bool>(texture_); }

// The record carries the raw texture pointer, null while the texture is invalid.
std::unique_ptr<TextureRef> Texture_D3D::createTextureRef() {
    return TextureRef::make<Zirk_DX11Texture>(*this, static_cast<void*>(texture_.Get()));
}

// Layers must be 1 or 6, 6 making a cube. With recreate the texture is always rebuilt; without it
// an existing texture is overwritten in place and a missing one is built.
glm::ivec2 Texture_D3D::upload(const Image& given, bool /*take*/, bool recreate) {
    const int layers = given.layerCount();
    if (layers != 1 && layers != 6) makeErrorStream("Invalid number of layers for a texture ") << layers;
    const auto format = textureFormatOf(given.pixelFormat());
    // 24-bit RGB has no Direct3D format: it goes up as RGBA.
    Image converted;
    // converted lives in this scope so that image may refer to the RGBA copy for the rest of the
    // call.
    const Image& image = given.pixelFormat() == kPixelFormatRGB8 ? (converted = given.convertImage(kPixelFormatRGBA8))
                                                                 : given;
    // A block-compressed pitch counts one row of 4x4 blocks, which spans four pixel rows, hence
    // the factor 4 for DXT1: a rowBytes of 32 gives a pitch of 128.
    const auto rowPitch = static_cast<win32::UINT>(image.rowBytes() * (image.pixelFormat() == kPixelFormatDXT1 ? 4 : 1));
    const glm::ivec2 size{static_cast<int>(image.size().width), static_cast<int>(image.size().height)};

    if (recreate) {
        texture_.Reset();
    } else if (texture_) {
        // An in-place update writes subresource 0 alone, which for a cube would be only its first
        // face.
        if (layers > 1) makeErrorStream("Multi-layer texture updates not implemented");
        // A null box writes the whole top mip, so the image is taken to have the texture's size;
        // the size returned is the image's.
        d3dContext->UpdateSubresource(texture_.Get(), 0, nullptr, image.layer(0), rowPitch, 0);
        return size;
    }

    // The old view refers to the texture about to be replaced.
    shaderResourceView_.Reset();
    const bool cube = layers == 6;
    win32::D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<win32::UINT>(size.x);
    desc.Height = static_cast<win32::UINT>(size.y);
    desc.MipLevels = 1;
    desc.ArraySize = static_cast<win32::UINT>(layers);
    desc.Format = format;
    desc.SampleDesc = {1, 0};
    desc.Usage = win32::D3D11_USAGE_DEFAULT;
    desc.BindFlags = win32::D3D11_BIND_SHADER_RESOURCE;
    desc.MiscFlags = cube ? win32::D3D11_RESOURCE_MISC_TEXTURECUBE : 0u;
    // One initial-data entry per layer, in layer order; the slice pitch is 0 because each layer is
    // a single 2D slice.
    std::vector<win32::D3D11_SUBRESOURCE_DATA> initial(static_cast<std::size_t>(layers));
    for (int i = 0; i < layers; ++i) initial[static_cast<std::size_t>(i)] = {image.layer(i), rowPitch, 0};
    texture_.Reset();
    throwIfFailed(d3dDevice->CreateTexture2D(&desc, initial.data(), texture_.ReleaseAndGetAddressOf()),
                  "CreateTexture2D");
    NotNull<win32::ID3D11Texture2D*>::check(texture_.Get());
    // The view uses format directly: textureFormatOf only yields typed formats.
    shaderResourceView_ = makeView(d3dDevice, texture_.Get(), format, cube);
    return size;
}

// Render textures.

RenderTexture_D3D::RenderTexture_D3D(const std::shared_ptr<Backend_D3D>& owner, std::int32_t width,
                                     std::int32_t height, SharedTextureAccess access)
    : RenderTexture_D3D(owner, create(owner, width, height, access)) {}

RenderTexture_D3D::RenderTexture_D3D(const std::shared_ptr<Backend_D3D>& owner, const SharedTextureInfo& info,
                                     SharedTextureAccess /*access*/)
    : RenderTexture_D3D(owner, open(owner, info)) {}

// Made is built before either base, so the desc and view can be moved into them.
RenderTexture_D3D::RenderTexture_D3D(const std::shared_ptr<Backend_D3D>& owner, Made made)
    : RenderTextureBase(owner, std::move(made.desc)), Base_D3D(*owner), renderTargetView_(std::move(made.view)) {}

RenderTexture_D3D::~RenderTexture_D3D() { renderTargetView_.Reset(); }

// The pass gets its own reference to the view, alongside a shared pointer to this texture.
std::unique_ptr<IRenderPass> RenderTexture_D3D::createRenderPass() {
    return std::make_unique<D3D11RenderTexturePass>(shared_from_this(),
                                                    win32::ComRef<win32::ID3D11RenderTargetView>(renderTargetView_));
}

RenderTexture_D3D::Made RenderTexture_D3D::create(const std::shared_ptr<Backend_D3D>& owner, std::int32_t width,
                                                  std::int32_t height, SharedTextureAccess access) {
    auto* device = owner->d3dDevice();
    // Any access other than None makes the texture shareable.
    const bool shared = access != SharedTextureAccess::None;
    win32::D3D11_TEXTURE2D_DESC desc{};
    // A negative size becomes huge and is refused by CreateTexture2D.
    desc.Width = static_cast<win32::UINT>(width);
    desc.Height = static_cast<win32::UINT>(height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = win32::DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = win32::D3D11_USAGE_DEFAULT;
    // Bound both as render target and as shader resource, so passes draw into it and the
    // Texture_D3D made in wrap samples it.
    desc.BindFlags = win32::D3D11_BIND_SHADER_RESOURCE | win32::D3D11_BIND_RENDER_TARGET;
    desc.MiscFlags = shared ? win32::D3D11_RESOURCE_MISC_SHARED : 0u;
    win32::ComRef<win32::ID3D11Texture2D> texture;
    const win32::HRESULT created = device->CreateTexture2D(&desc, nullptr, texture.ReleaseAndGetAddressOf());
    // The platform names a shared texture itself and passes over names that files it may not use hold; it
    // fails so only when every name it tried was held (docs/platform.md, "Shared textures").
    if (shared && created == win32::E_ACCESSDENIED)
        makeErrorStream("CreateTexture2D: ")
            << hresultText(created)
            << ": another user's file (or one that is no regular file) holds the name chosen for the shared "
               "texture, and each next name tried";
    // Every other failure, shared or not, is reported with its HRESULT text.
    throwIfFailed(created, "CreateTexture2D");

    Util::Optional<SharedTextureInfo> info;
    if (shared) {
        // Access is checked only after creation; an unlisted value throws here and the texture is
        // released with its ComRef.
        if (access != SharedTextureAccess::Read && access != SharedTextureAccess::Write &&
            access != SharedTextureAccess::ReadWrite)
            makeErrorStream("Invalid ") << sharedTextureAccessName(access);
        win32::HRESULT hr = win32::S_OK;
        auto resource = texture.As<win32::IDXGIResource1>(&hr);
        throwIfFailed(hr, "QueryInterface");
        win32::HANDLE handle = nullptr;
        throwIfFailed(resource->GetSharedHandle(&handle), "GetSharedHandle");
        SharedTextureInfo written;
        // The handle is stored as a 64-bit little-endian number: a handle of 0x1234 gives bytes
        // 0x34, 0x12 and then six zeros, the remaining bytes keeping SharedTextureInfo's default.
        const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
        for (int i = 0; i < 8; ++i) written.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        info = written;
    }
    return wrap(owner, std::move(texture), std::move(info));
}

RenderTexture_D3D::Made RenderTexture_D3D::open(const std::shared_ptr<Backend_D3D>& owner,
                                                const SharedTextureInfo& info) {
    win32::HRESULT hr = win32::S_OK;
    // The device is queried for ID3D11Device1; a failed query throws "QueryInterface".
    auto device1 = win32::ComRef<win32::ID3D11Device>(owner->d3dDevice()).As<win32::ID3D11Device1>(&hr);
    throwIfFailed(hr, "QueryInterface");
    std::uint64_t value = 0;
    // Inverse of create's loop: byte i supplies bits 8i to 8i+7 of the handle.
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{info.bytes[static_cast<std::size_t>(i)]} << (8 * i);
    win32::ComRef<win32::ID3D11Texture2D> texture;
    throwIfFailed(device1->OpenSharedResource(reinterpret_cast<win32::HANDLE>(static_cast<std::uintptr_t>(value)),
                                              win32::iidOf<win32::ID3D11Texture2D>(),
                                              reinterpret_cast<void**>(texture.ReleaseAndGetAddressOf())),
                  "OpenSharedResource");
    // info is passed whole, so every byte given to open is kept in the desc.
    return wrap(owner, std::move(texture), info);
}

// Shared by create and open, so a new texture and an opened one get the same Texture_D3D, view and
// desc.
RenderTexture_D3D::Made RenderTexture_D3D::wrap(const std::shared_ptr<Backend_D3D>& owner,
                                                win32::ComRef<win32::ID3D11Texture2D> texture,
                                                Util::Optional<SharedTextureInfo> info) {
    Made made;
    // Render textures are never lockable here.
    made.desc.lockable = false;
    made.desc.sharedInfo = std::move(info);
    // The Texture_D3D holds its own reference to the same texture, giving the sampled side of the
    // render texture.
    made.desc.texture = std::make_shared<Texture_D3D>(owner, texture.Get());

    win32::D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    win32::D3D11_RENDER_TARGET_VIEW_DESC viewDesc{};
    viewDesc.Format = desc.Format;
    // The render-target view targets mip 0 in the texture's own format, as found by GetDesc.
    viewDesc.ViewDimension = win32::D3D11_RTV_DIMENSION_TEXTURE2D;
    viewDesc.Texture2D.MipSlice = 0;
    throwIfFailed(owner->d3dDevice()->CreateRenderTargetView(texture.Get(), &viewDesc, made.view.ReleaseAndGetAddressOf()),
                  "CreateRenderTargetView");
    return made;
}

}  // namespace Zirk
