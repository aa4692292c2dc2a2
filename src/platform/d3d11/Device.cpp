/*
 * An in-process implementation of the D3D11 device interfaces backed by memory storage: it
 * validates each creation call and builds textures, buffers, views, shaders, input layouts,
 * states, queries and fences. Most calls first ask injectedHresult for a forced result, then clear
 * the out-pointer, validate, and turn allocation failure into E_OUTOFMEMORY. Children built on
 * ChildBase hold internal references on the device, while applications hold external ones; both
 * share one 64-bit counter, so the device is deleted only when both reach zero. Resources and
 * class linkages of another device are refused and reported through recordMisuse. State objects
 * are cached per device, so equal descriptions share one object.
 */
#include "d3d11/Device.h"

#include "d3d11/Adapters.h"
#include "d3d11/SharedTextures.h"

#include "KernelObjects.h"

#include <cmath>
#include <new>

namespace win32::d3d11 {

using testing::D3D11MisuseKind;

// Each child keeps the device alive through an internal reference, taken here and dropped in the
// destructor, so the device outlives every child even after the application releases it.
ChildBase::ChildBase(DeviceImpl* device) : device_(device) { device_->addInternal(); }

ChildBase::~ChildBase() { device_->releaseInternal(); }

// Returns null both for a null pointer and for a device that is not a DeviceImpl, so callers can
// treat foreign devices like missing ones.
DeviceImpl* deviceOf(ID3D11Device* device) {
    return device ? dynamic_cast<DeviceImpl*>(device) : nullptr;
}

DeviceImpl::DeviceImpl(AdapterImpl* adapter, UINT flags) : flags_(flags), context_(this) {
    // The device takes its own reference to the adapter and Attach adopts it without adding
    // another, so the caller keeps whatever reference it passed in.
    adapter->AddRef();
    adapter_.Attach(adapter);
}

AdapterImpl* DeviceImpl::adapter() const { return static_cast<AdapterImpl*>(adapter_.Get()); }

// IUnknown, ID3D11Device and the newer device interfaces all resolve to the same ID3D11Device5
// base pointer, while IDXGIDevice yields a different base subobject of the same object.
// ID3D11Device1 and ID3D11Device5 are offered only while their atomic switches are set.
HRESULT DeviceImpl::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_ID3D11Device ||
        (riid == IID_ID3D11Device1 && offersDevice1.load()) || (riid == IID_ID3D11Device5 && offersDevice5.load()))
        *object = static_cast<ID3D11Device5*>(this);
    else if (riid == IID_IDXGIDevice)
        *object = static_cast<IDXGIDevice*>(this);
    else
        return E_NOINTERFACE;
    // Each successful query hands out a new external reference.
    AddRef();
    return S_OK;
}

// Both counts live in one word (the application's in the high half), so that exactly one release sees the
// whole word reach zero and ends the device, whichever kind of reference goes last.
ULONG DeviceImpl::AddRef() {
    // Relaxed order is enough for an increment; the result is the high half after adding, that is
    // the application's count.
    return static_cast<ULONG>((counts_.fetch_add(kExternal, std::memory_order_relaxed) + kExternal) >> 32);
}

ULONG DeviceImpl::Release() {
    // The guard keeps the device while the unbinding below releases the objects it held.
    addInternal();
    // Example: with one application reference and no children the word is kExternal; the guard
    // makes it kExternal + 1, the subtraction leaves 1, left is 0, bound objects are unbound, and
    // releaseInternal then sees 1 and deletes the device.
    const std::uint64_t before = counts_.fetch_sub(kExternal, std::memory_order_acq_rel);
    const auto left = static_cast<ULONG>((before - kExternal) >> 32);
    if (left == 0) context_.unbindAll();  // the application is done: bound objects may go
    releaseInternal();
    return left;
}

// fetch_sub returns the previous value, so 1 means the whole word, both halves, is now zero;
// acq_rel makes every earlier write through any reference visible before the delete.
void DeviceImpl::releaseInternal() {
    if (counts_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

HRESULT DeviceImpl::GetAdapter(IDXGIAdapter** adapter) {
    HRESULT injected;
    // A forced result wins over every check, including the null check below.
    if (injectedHresult("GetAdapter", &injected)) return injected;
    if (adapter == nullptr) return DXGI_ERROR_INVALID_CALL;
    // The caller receives a new reference while adapter_ keeps its own.
    adapter_->AddRef();
    *adapter = adapter_.Get();
    return S_OK;
}

// The immediate context is a member of the device rather than a separate allocation; a null
// out-pointer is ignored because the method returns nothing.
void DeviceImpl::GetImmediateContext(ID3D11DeviceContext** context) {
    if (context == nullptr) return;
    context_.AddRef();
    *context = &context_;
}

// Creation ------------------------------------------------------------------------------------------------

namespace {

// Default and immutable usage allow no CPU access, dynamic exactly write, staging any nonzero mix
// of read and write and nothing else; an unknown usage value is rejected.
bool validUsage(D3D11_USAGE usage, UINT cpuAccess) {
    switch (usage) {
    case D3D11_USAGE_DEFAULT:
    case D3D11_USAGE_IMMUTABLE:
        return cpuAccess == 0;
    case D3D11_USAGE_DYNAMIC:
        return cpuAccess == D3D11_CPU_ACCESS_WRITE;
    case D3D11_USAGE_STAGING:
        return cpuAccess != 0 && (cpuAccess & ~(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) == 0;
    }
    return false;
}

constexpr UINT kTextureBinds = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_DEPTH_STENCIL |
                               D3D11_BIND_UNORDERED_ACCESS;
constexpr UINT kBufferBinds = D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_INDEX_BUFFER | D3D11_BIND_CONSTANT_BUFFER |
                              D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_STREAM_OUTPUT | D3D11_BIND_UNORDERED_ACCESS;

// Counts levels by halving the larger side down to 1. Example: 256x64 halves 256,128,...,2, eight
// times, giving 9 levels; 5x3 goes 5, 2, then 1, giving 3; 1x1 gives 1.
UINT fullMipCount(UINT width, UINT height) {
    UINT levels = 1;
    for (UINT size = std::max(width, height); size > 1; size /= 2) ++levels;
    return levels;
}

// Returns false at the first broken rule; CreateTexture2D turns that into E_INVALIDARG.
bool validTextureDesc(const D3D11_TEXTURE2D_DESC& d, const D3D11_SUBRESOURCE_DATA* initialData) {
    const FormatInfo* format = formatInfo(d.Format);
    if (format == nullptr) return false;
    if (d.Width < 1 || d.Height < 1 || d.Width > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
        d.Height > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION)
        return false;
    if (d.ArraySize < 1 || d.ArraySize > D3D11_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION) return false;
    // MipLevels 0 passes here and means the full chain, which the TextureImpl constructor fills
    // in.
    if (d.MipLevels > fullMipCount(d.Width, d.Height)) return false;
    if (d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0) return false;
    if (!validUsage(d.Usage, d.CPUAccessFlags)) return false;
    if ((d.BindFlags & ~kTextureBinds) != 0) return false;
    if (d.Usage == D3D11_USAGE_STAGING && d.BindFlags != 0) return false;
    if (d.Usage == D3D11_USAGE_IMMUTABLE && initialData == nullptr) return false;
    if (d.Usage == D3D11_USAGE_DYNAMIC && (d.MipLevels != 1 || d.ArraySize != 1)) return false;
    if ((d.BindFlags & D3D11_BIND_RENDER_TARGET) && (format->block || format->depth)) return false;
    // Depth binding needs a depth format or a format in one of the three typeless families listed.
    if ((d.BindFlags & D3D11_BIND_DEPTH_STENCIL) && !(format->depth || format->family == DXGI_FORMAT_R32_TYPELESS ||
                                                      format->family == DXGI_FORMAT_R24G8_TYPELESS ||
                                                      format->family == DXGI_FORMAT_R32G8X24_TYPELESS))
        return false;
    // A depth format itself cannot be sampled, so sampling depth data needs a typeless texture
    // format viewed through a typed one.
    if (format->depth && (d.BindFlags & D3D11_BIND_SHADER_RESOURCE)) return false;
    // The top level of a block-compressed texture is whole 4x4 blocks.
    if (format->block && ((d.Width % 4) != 0 || (d.Height % 4) != 0)) return false;
    constexpr UINT kKnownMisc = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_TEXTURECUBE;
    // Misc flags other than shared and cube make the description invalid.
    if ((d.MiscFlags & ~kKnownMisc) != 0) return false;
    // Example: two cubes need ArraySize 12 and square faces such as 64x64; ArraySize 8 or a 64x32
    // face fails.
    if ((d.MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) && ((d.ArraySize % 6) != 0 || d.Width != d.Height))
        return false;
    if (d.MiscFlags & D3D11_RESOURCE_MISC_SHARED) {
        // What the shared mapping can hold: one plain 2D image of a per-pixel format, drawn or sampled.
        if (d.Usage != D3D11_USAGE_DEFAULT || d.ArraySize != 1 || d.MipLevels != 1 || format->block ||
            format->depth || (d.MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE))
            return false;
    }
    return true;
}

}  // namespace

// format_ is non-null here because validTextureDesc already looked the format up and refused
// unknown ones.
TextureImpl::TextureImpl(DeviceImpl* device, const D3D11_TEXTURE2D_DESC& desc)
    : Child(device), desc_(desc), format_(formatInfo(desc.Format)) {
    // Resolves the full-chain shorthand, so desc_ always holds the real level count that layOut
    // and the view checks read.
    if (desc_.MipLevels == 0) desc_.MipLevels = fullMipCount(desc_.Width, desc_.Height);
    // Copies the creation rules into the fields a texture shares with buffers, which BufferImpl
    // fills the same way.
    usage = desc_.Usage;
    bindFlags = desc_.BindFlags;
    cpuAccess = desc_.CPUAccessFlags;
    miscFlags = desc_.MiscFlags;
}

// Packs subresources slice by slice, mips within each slice, so subresource i is slice * MipLevels
// + mip, with no gap between them; returns the total byte size. Example: one 8x4 slice with 3 mips
// yields 8x4, 4x2 and 2x1 levels, each starting where the previous one ended.
std::size_t TextureImpl::layOut() {
    // Clearing first makes a repeat call rebuild the table instead of appending to it.
    subresources_.clear();
    std::size_t offset = 0;
    for (UINT slice = 0; slice < desc_.ArraySize; ++slice) {
        for (UINT mip = 0; mip < desc_.MipLevels; ++mip) {
            Subresource s{};
            s.offset = offset;
            // Sizes halve per level but never drop below 1, so level 2 of an 8x2 texture is 2x1.
            s.width = std::max(1u, desc_.Width >> mip);
            s.height = std::max(1u, desc_.Height >> mip);
            s.rowPitch = rowBytes(*format_, s.width);
            s.rows = rowCount(*format_, s.height);
            // Each level's bytes are rowPitch times rows, both taken from the format; std::size_t
            // keeps the product from wrapping in UINT.
            offset += std::size_t{s.rowPitch} * s.rows;
            subresources_.push_back(s);
        }
    }
    // One mapped flag per subresource, all cleared.
    mapped.assign(subresources_.size(), false);
    return offset;
}

// The out-pointer receives sharedHandle even when none exists, and the call then fails with
// E_INVALIDARG.
HRESULT TextureImpl::GetSharedHandle(HANDLE* handle) {
    HRESULT injected;
    if (injectedHresult("GetSharedHandle", &injected)) return injected;
    if (handle == nullptr) return E_INVALIDARG;
    *handle = sharedHandle;
    return sharedHandle ? S_OK : E_INVALIDARG;
}

BufferImpl::BufferImpl(DeviceImpl* device, const D3D11_BUFFER_DESC& desc) : Child(device), desc_(desc) {
    usage = desc.Usage;
    bindFlags = desc.BindFlags;
    cpuAccess = desc.CPUAccessFlags;
    miscFlags = desc.MiscFlags;
    // A buffer has a single subresource, hence one mapped flag.
    mapped.assign(1, false);
}

// These return null for a null pointer and for a resource of another kind, so one call both tests
// and converts.
ResourceCore* resourceCore(ID3D11Resource* resource) {
    return resource ? dynamic_cast<ResourceCore*>(resource) : nullptr;
}
TextureImpl* textureOf(ID3D11Resource* resource) { return resource ? dynamic_cast<TextureImpl*>(resource) : nullptr; }
BufferImpl* bufferOf(ID3D11Resource* resource) { return resource ? dynamic_cast<BufferImpl*>(resource) : nullptr; }

HRESULT DeviceImpl::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                                    ID3D11Texture2D** texture) {
    HRESULT injected;
    if (injectedHresult("CreateTexture2D", &injected)) return injected;
    // Clearing the out-pointer before validation leaves it null on every later failure.
    if (texture) *texture = nullptr;
    if (desc == nullptr || !validTextureDesc(*desc, initialData)) return E_INVALIDARG;
    // While the ComRef owns the new texture, any early return releases it, and with it the
    // texture's internal reference on this device.
    ComRef<TextureImpl> made;
    try {
        made.Attach(new TextureImpl(this, *desc));
        const std::size_t bytes = made->layOut();
        // initialData must hold one entry per subresource in layOut's order; each needs memory and
        // a pitch covering at least one packed row.
        if (initialData) {
            const auto& subs = made->subresources();
            for (std::size_t i = 0; i < subs.size(); ++i)
                if (initialData[i].pSysMem == nullptr || initialData[i].SysMemPitch < subs[i].rowPitch)
                    return E_INVALIDARG;
        }
        // Shared textures get storage from createSharedStorage sized to the whole layout; others
        // get plain memory of the same size.
        if (desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED) {
            const HRESULT hr = createSharedStorage(*made.Get(), bytes);
            if (FAILED(hr)) return hr;
        } else {
            made->storage = std::make_unique<MemoryStorage>(bytes);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Copies row by row because the source stride SysMemPitch may exceed the packed rowPitch; only
    // rowPitch bytes per row are taken and SysMemSlicePitch is not used. Example: rowPitch 32 with
    // SysMemPitch 64 copies the first 32 bytes of each 64-byte source row.
    if (initialData) {
        const auto& subs = made->subresources();
        for (std::size_t i = 0; i < subs.size(); ++i) {
            const auto* from = static_cast<const BYTE*>(initialData[i].pSysMem);
            for (UINT row = 0; row < subs[i].rows; ++row)
                made->storage->write(subs[i].offset + std::size_t{row} * subs[i].rowPitch,
                                     from + std::size_t{row} * initialData[i].SysMemPitch, subs[i].rowPitch);
        }
    }
    // Detach passes the creation reference to handOut, so the ComRef no longer releases it.
    return handOut(static_cast<ID3D11Texture2D*>(made.Detach()), texture);
}

HRESULT DeviceImpl::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                                 ID3D11Buffer** buffer) {
    HRESULT injected;
    if (injectedHresult("CreateBuffer", &injected)) return injected;
    if (buffer) *buffer = nullptr;
    // A buffer needs a nonzero size, a valid usage, only bind flags from kBufferBinds, and no misc
    // flags at all.
    if (desc == nullptr || desc->ByteWidth == 0 || !validUsage(desc->Usage, desc->CPUAccessFlags) ||
        (desc->BindFlags & ~kBufferBinds) != 0 || desc->MiscFlags != 0)
        return E_INVALIDARG;
    // Example: 48 bytes passes, 50 fails the multiple-of-16 rule, and 65552 exceeds the 65536-byte
    // limit.
    if (desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) {
        // A constant buffer is whole 16-byte constants, at most 4096 of them, and bound as nothing else.
        if (desc->BindFlags != D3D11_BIND_CONSTANT_BUFFER || desc->ByteWidth % 16 != 0 ||
            desc->ByteWidth > D3D11_REQ_CONSTANT_BUFFER_ELEMENT_COUNT * 16)
            return E_INVALIDARG;
    }
    if (desc->Usage == D3D11_USAGE_STAGING && desc->BindFlags != 0) return E_INVALIDARG;
    // Immutable buffers need initial data, and any supplied initial data must point at memory.
    if (desc->Usage == D3D11_USAGE_IMMUTABLE && (initialData == nullptr || initialData->pSysMem == nullptr))
        return E_INVALIDARG;
    if (initialData && initialData->pSysMem == nullptr) return E_INVALIDARG;
    ComRef<BufferImpl> made;
    try {
        made.Attach(new BufferImpl(this, *desc));
        made->storage = std::make_unique<MemoryStorage>(desc->ByteWidth);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Exactly ByteWidth bytes are copied from pSysMem; pitches play no part for a buffer.
    if (initialData) made->storage->write(0, initialData->pSysMem, desc->ByteWidth);
    return handOut(static_cast<ID3D11Buffer*>(made.Detach()), buffer);
}

namespace {

// The texture behind a view's resource, when it is one of `device`'s; E_INVALIDARG otherwise.
TextureImpl* viewedTexture(DeviceImpl* device, const char* call, ID3D11Resource* resource) {
    // Buffers and other non-texture resources yield null without a misuse record; only a texture
    // of another device is recorded.
    TextureImpl* texture = textureOf(resource);
    if (texture == nullptr) return nullptr;
    if (texture->device() != device) {
        recordMisuse(D3D11MisuseKind::ForeignObject, call, "resource of another device");
        return nullptr;
    }
    return texture;
}

// A typed view format of the texture's family.
bool viewFormatFits(const TextureImpl& texture, DXGI_FORMAT format) {
    // The view format must be typed and in the texture's family, so a typeless view format is
    // refused even on a typeless texture.
    const FormatInfo* info = formatInfo(format);
    return info && !isTypeless(*info) && info->family == texture.format().family;
}

}  // namespace

HRESULT DeviceImpl::CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                             ID3D11ShaderResourceView** view) {
    HRESULT injected;
    if (injectedHresult("CreateShaderResourceView", &injected)) return injected;
    if (view) *view = nullptr;
    TextureImpl* texture = viewedTexture(this, "CreateShaderResourceView", resource);
    if (texture == nullptr || !(texture->bindFlags & D3D11_BIND_SHADER_RESOURCE)) return E_INVALIDARG;
    const auto& t = texture->desc();
    D3D11_SHADER_RESOURCE_VIEW_DESC d{};
    // A caller's description is used as given; without one the view covers every mip and slice, as
    // a cube view for cube textures, an array view for several slices, and a plain 2D view
    // otherwise.
    if (desc) {
        d = *desc;
    } else {
        d.Format = t.Format;
        if (t.MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) {
            d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURECUBE;
            d.TextureCube = {0, t.MipLevels};
        } else if (t.ArraySize > 1) {
            d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
            d.Texture2DArray = {0, t.MipLevels, 0, t.ArraySize};
        } else {
            d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            d.Texture2D = {0, t.MipLevels};
        }
    }
    if (!viewFormatFits(*texture, d.Format)) return E_INVALIDARG;
    // The first mip must exist, and the count must be -1, meaning every level from there on, or a
    // nonempty range inside the chain. Example: with 5 levels, most 2 and levels 3 fit (2 + 3 =
    // 5), levels 4 does not, and most 5 fails at once.
    auto mipsFit = [&](UINT most, UINT levels) {
        if (most >= t.MipLevels) return false;
        return levels == UINT(-1) || (levels >= 1 && most + levels <= t.MipLevels);
    };
    switch (d.ViewDimension) {
    case D3D11_SRV_DIMENSION_TEXTURE2D:
        if (!mipsFit(d.Texture2D.MostDetailedMip, d.Texture2D.MipLevels)) return E_INVALIDARG;
        break;
    case D3D11_SRV_DIMENSION_TEXTURE2DARRAY:
        // The slice range must be nonempty and end within the texture's array.
        if (!mipsFit(d.Texture2DArray.MostDetailedMip, d.Texture2DArray.MipLevels) || d.Texture2DArray.ArraySize < 1 ||
            d.Texture2DArray.FirstArraySlice + d.Texture2DArray.ArraySize > t.ArraySize)
            return E_INVALIDARG;
        break;
    case D3D11_SRV_DIMENSION_TEXTURECUBE:
        // A cube view needs a texture created with the cube flag.
        if (!(t.MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) ||
            !mipsFit(d.TextureCube.MostDetailedMip, d.TextureCube.MipLevels))
            return E_INVALIDARG;
        break;
    // Any other view dimension, such as buffer or cube-array views, is refused.
    default:
        return E_INVALIDARG;
    }
    // The view receives the resolved description, including any defaults filled in above.
    auto* made = new (std::nothrow) ShaderResourceViewImpl(this, texture, d);
    if (made == nullptr) return E_OUTOFMEMORY;
    return handOut(static_cast<ID3D11ShaderResourceView*>(made), view);
}

HRESULT DeviceImpl::CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                           ID3D11RenderTargetView** view) {
    HRESULT injected;
    if (injectedHresult("CreateRenderTargetView", &injected)) return injected;
    if (view) *view = nullptr;
    TextureImpl* texture = viewedTexture(this, "CreateRenderTargetView", resource);
    if (texture == nullptr || !(texture->bindFlags & D3D11_BIND_RENDER_TARGET)) return E_INVALIDARG;
    D3D11_RENDER_TARGET_VIEW_DESC d{};
    if (desc) {
        d = *desc;
    } else {
        d.Format = texture->desc().Format;
        d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
        d.Texture2D.MipSlice = 0;
    }
    // Render target views cover one mip of a single-slice 2D texture; array textures get none.
    if (!viewFormatFits(*texture, d.Format) || d.ViewDimension != D3D11_RTV_DIMENSION_TEXTURE2D ||
        d.Texture2D.MipSlice >= texture->desc().MipLevels || texture->desc().ArraySize != 1)
        return E_INVALIDARG;
    auto* made = new (std::nothrow) RenderTargetViewImpl(this, texture, d);
    if (made == nullptr) return E_OUTOFMEMORY;
    return handOut(static_cast<ID3D11RenderTargetView*>(made), view);
}

HRESULT DeviceImpl::CreateDepthStencilView(ID3D11Resource* resource, const D3D11_DEPTH_STENCIL_VIEW_DESC* desc,
                                           ID3D11DepthStencilView** view) {
    HRESULT injected;
    if (injectedHresult("CreateDepthStencilView", &injected)) return injected;
    if (view) *view = nullptr;
    TextureImpl* texture = viewedTexture(this, "CreateDepthStencilView", resource);
    if (texture == nullptr || !(texture->bindFlags & D3D11_BIND_DEPTH_STENCIL)) return E_INVALIDARG;
    D3D11_DEPTH_STENCIL_VIEW_DESC d{};
    if (desc) {
        d = *desc;
    } else {
        d.Format = texture->desc().Format;
        d.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    }
    const FormatInfo* info = formatInfo(d.Format);
    // The view format must be a depth format of the texture's family, as when the texture is
    // typeless; Flags must be zero, so read-only views are refused.
    if (info == nullptr || !info->depth || info->family != texture->format().family ||
        d.ViewDimension != D3D11_DSV_DIMENSION_TEXTURE2D || d.Flags != 0 ||
        d.Texture2D.MipSlice >= texture->desc().MipLevels || texture->desc().ArraySize != 1)
        return E_INVALIDARG;
    auto* made = new (std::nothrow) DepthStencilViewImpl(this, texture, d);
    if (made == nullptr) return E_OUTOFMEMORY;
    return handOut(static_cast<ID3D11DepthStencilView*>(made), view);
}

// Shared body of the six shader creators: the blob must parse and be tagged for the requested
// stage, and a class linkage, if given, must belong to this device.
template <class Impl, class Interface>
HRESULT DeviceImpl::createShader(const char* call, ShaderStage stage, const void* bytecode, SIZE_T length,
                                 ID3D11ClassLinkage* linkage, Interface** shader) {
    HRESULT injected;
    if (injectedHresult(call, &injected)) return injected;
    if (shader) *shader = nullptr;
    const auto tag = readShaderBlob(bytecode, length);
    // Example: vertex shader bytecode passed to CreatePixelShader carries stage Vertex and fails
    // here with E_INVALIDARG.
    if (!tag || tag->stage != stage) return E_INVALIDARG;
    // The linkage is only checked; the shader is built from the device and the blob's shaderId
    // alone.
    if (linkage) {
        auto* ours = dynamic_cast<ClassLinkageImpl*>(linkage);
        if (ours == nullptr || ours->device() != this) {
            recordMisuse(D3D11MisuseKind::ForeignObject, call, "class linkage of another device");
            return E_INVALIDARG;
        }
    }
    auto* made = new (std::nothrow) Impl(this, tag->shaderId);
    if (made == nullptr) return E_OUTOFMEMORY;
    return handOut(static_cast<Interface*>(made), shader);
}

HRESULT DeviceImpl::CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                       ID3D11VertexShader** shader) {
    // Each wrapper passes its own call name, which keys the forced-result hook and names the call
    // in misuse records.
    return createShader<ShaderImpl<ID3D11VertexShader>>("CreateVertexShader", ShaderStage::Vertex, bytecode, length,
                                                        linkage, shader);
}
HRESULT DeviceImpl::CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                      ID3D11PixelShader** shader) {
    return createShader<ShaderImpl<ID3D11PixelShader>>("CreatePixelShader", ShaderStage::Pixel, bytecode, length,
                                                       linkage, shader);
}
HRESULT DeviceImpl::CreateGeometryShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                         ID3D11GeometryShader** shader) {
    return createShader<ShaderImpl<ID3D11GeometryShader>>("CreateGeometryShader", ShaderStage::Geometry, bytecode,
                                                          length, linkage, shader);
}
HRESULT DeviceImpl::CreateHullShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                     ID3D11HullShader** shader) {
    return createShader<ShaderImpl<ID3D11HullShader>>("CreateHullShader", ShaderStage::Hull, bytecode, length,
                                                      linkage, shader);
}
HRESULT DeviceImpl::CreateDomainShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                       ID3D11DomainShader** shader) {
    return createShader<ShaderImpl<ID3D11DomainShader>>("CreateDomainShader", ShaderStage::Domain, bytecode, length,
                                                        linkage, shader);
}
HRESULT DeviceImpl::CreateComputeShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                        ID3D11ComputeShader** shader) {
    return createShader<ShaderImpl<ID3D11ComputeShader>>("CreateComputeShader", ShaderStage::Compute, bytecode,
                                                         length, linkage, shader);
}

HRESULT DeviceImpl::CreateClassLinkage(ID3D11ClassLinkage** linkage) {
    HRESULT injected;
    if (injectedHresult("CreateClassLinkage", &injected)) return injected;
    // Unlike the other creators this refuses a null out-pointer outright and stores the new object
    // directly, without handOut.
    if (linkage == nullptr) return E_INVALIDARG;
    auto* made = new (std::nothrow) ClassLinkageImpl(this);
    if (made == nullptr) return E_OUTOFMEMORY;
    *linkage = made;
    return S_OK;
}

// Only the class type name is kept; the four numeric arguments are ignored.
HRESULT ClassLinkageImpl::CreateClassInstance(LPCSTR classTypeName, UINT, UINT, UINT, UINT,
                                              ID3D11ClassInstance** instance) {
    // The out-pointer is cleared first so it is null on each failure.
    if (instance) *instance = nullptr;
    if (classTypeName == nullptr || *classTypeName == '\0' || instance == nullptr) return E_INVALIDARG;
    auto* made = new (std::nothrow) ClassInstanceImpl(device(), classTypeName);
    if (made == nullptr) return E_OUTOFMEMORY;
    *instance = made;
    return S_OK;
}

namespace {

// Only these eight vertex formats are accepted; any other format makes CreateInputLayout fail.
bool validFormatForInput(DXGI_FORMAT format) {
    switch (format) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT: case DXGI_FORMAT_R32G32B32_FLOAT: case DXGI_FORMAT_R32G32_FLOAT:
    case DXGI_FORMAT_R32_FLOAT: case DXGI_FORMAT_R8G8B8A8_UNORM: case DXGI_FORMAT_R32G32B32A32_UINT:
    case DXGI_FORMAT_R32_UINT: case DXGI_FORMAT_R16G16B16A16_FLOAT:
        return true;
    default:
        return false;
    }
}

}  // namespace

HRESULT DeviceImpl::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                                      SIZE_T bytecodeLength, ID3D11InputLayout** layout) {
    HRESULT injected;
    if (injectedHresult("CreateInputLayout", &injected)) return injected;
    if (layout) *layout = nullptr;
    const auto tag = readShaderBlob(bytecode, bytecodeLength);
    // The bytecode must be a blob tagged for the vertex stage.
    if (!tag || tag->stage != ShaderStage::Vertex) return E_INVALIDARG;
    // At most 32 elements; a null array is allowed only with a count of zero, which yields an
    // empty layout.
    if (count > 32 || (count > 0 && elements == nullptr)) return E_INVALIDARG;
    std::vector<InputLayoutImpl::Element> resolved;
    // next holds, per input slot, the byte just past the last element placed there, starting at 0.
    std::array<UINT, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT> next{};
    for (UINT i = 0; i < count; ++i) {
        const auto& e = elements[i];
        // InputSlotClass must be one of the two known classes, and per-vertex data must use a step
        // rate of 0.
        if (e.SemanticName == nullptr || *e.SemanticName == '\0' || !validFormatForInput(e.Format) ||
            e.InputSlot >= D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT ||
            e.InputSlotClass > D3D11_INPUT_PER_INSTANCE_DATA ||
            (e.InputSlotClass == D3D11_INPUT_PER_VERTEX_DATA && e.InstanceDataStepRate != 0))
            return E_INVALIDARG;
        const UINT size = formatInfo(e.Format)->bytes;
        // D3D11_APPEND_ALIGNED_ELEMENT places the element right after the previous one in the same
        // slot. Example: an N-byte element at offset 0 in slot 1 makes the next appended slot-1
        // element start at N, while slot 0 still starts at 0.
        const UINT offset = e.AlignedByteOffset == D3D11_APPEND_ALIGNED_ELEMENT ? next[e.InputSlot] : e.AlignedByteOffset;
        // Every offset, explicit or appended, must be a multiple of 4.
        if (offset % 4 != 0) return E_INVALIDARG;
        // The same semantic name with the same index may appear only once in a layout.
        for (const auto& other : resolved)
            if (other.semanticName == e.SemanticName && other.semanticIndex == e.SemanticIndex) return E_INVALIDARG;
        // An explicit offset also moves the slot's running end, so an appended element after it
        // follows it.
        next[e.InputSlot] = offset + size;
        resolved.push_back({e.SemanticName, e.SemanticIndex, e.Format, e.InputSlot, offset});
    }
    auto* made = new (std::nothrow) InputLayoutImpl(this, std::move(resolved));
    if (made == nullptr) return E_OUTOFMEMORY;
    return handOut(static_cast<ID3D11InputLayout*>(made), layout);
}

namespace {

bool validBlend(D3D11_BLEND b) { return b >= D3D11_BLEND_ZERO && b <= D3D11_BLEND_INV_SRC1_ALPHA && b != 12 && b != 13; }
bool validBlendOp(D3D11_BLEND_OP op) { return op >= D3D11_BLEND_OP_ADD && op <= D3D11_BLEND_OP_MAX; }
bool validComparison(D3D11_COMPARISON_FUNC f) { return f >= D3D11_COMPARISON_NEVER && f <= D3D11_COMPARISON_ALWAYS; }
bool validStencilOp(D3D11_STENCIL_OP op) { return op >= D3D11_STENCIL_OP_KEEP && op <= D3D11_STENCIL_OP_DECR; }
bool validAddress(D3D11_TEXTURE_ADDRESS_MODE m) {
    return m >= D3D11_TEXTURE_ADDRESS_WRAP && m <= D3D11_TEXTURE_ADDRESS_MIRROR_ONCE;
}
// Example: 0x15 and its comparison variant 0x95 pass, 0x55 and 0xD5 pass as anisotropic, and 0x02
// fails because it sets a bit outside 0x15.
bool validFilter(D3D11_FILTER f) {
    // Point/linear choices in bits 0, 2, 4, anisotropic 0x55, and the comparison variants (+0x80).
    const UINT base = f & ~0x80u;
    return (f & 0x80u) <= 0x80u && (base == 0x55 || (base & ~0x15u) == 0);
}
// A stencil face is valid when its three operations and its comparison are in range.
bool validStencilFace(const D3D11_DEPTH_STENCILOP_DESC& f) {
    return validStencilOp(f.StencilFailOp) && validStencilOp(f.StencilDepthFailOp) && validStencilOp(f.StencilPassOp) &&
           validComparison(f.StencilFunc);
}

// The object for `desc`: the one this device already has for an equal description, or a new one.
template <class Impl, class Interface, class Desc>
HRESULT createState(DeviceImpl* device, char kind, const Desc& desc, Interface** state) {
    // A null out-pointer makes the call a check only: the description has passed validation, so
    // S_FALSE is returned and nothing is created.
    if (state == nullptr) return S_FALSE;
    *state = nullptr;
    // The key is the kind letter followed by the description's raw bytes, so only byte-identical
    // descriptions of one kind share an object, and the letter keeps kinds with equal bytes apart.
    std::string key(1, kind);
    key.append(reinterpret_cast<const char*>(&desc), sizeof desc);
    // The mutex makes lookup, reuse and replacement one step against other threads creating states
    // on this device.
    std::lock_guard<std::mutex> lock(device->statesMutex);
    try {
        // operator[] inserts a null slot for a new key; if the allocation below throws, the slot
        // stays null and counts as empty next time.
        ChildBase*& slot = device->states[key];
        // An object whose count reached zero is ending: it leaves the cache only if still its entry.
        if (slot != nullptr && slot->tryAddRef()) {
            *state = static_cast<Impl*>(slot);
            return S_OK;
        }
        // The new object receives its key and takes the slot, replacing any ending object still
        // there.
        auto* made = new Impl(device, desc, key);
        slot = made;
        *state = made;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT DeviceImpl::CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** state) {
    HRESULT injected;
    if (injectedHresult("CreateBlendState", &injected)) return injected;
    if (desc == nullptr) return E_INVALIDARG;
    // With independent blending all eight targets are checked, otherwise only the first.
    const UINT targets = desc->IndependentBlendEnable ? 8 : 1;
    for (UINT i = 0; i < targets; ++i) {
        const auto& t = desc->RenderTarget[i];
        // The write mask holds four channel bits, so values above D3D11_COLOR_WRITE_ENABLE_ALL are
        // refused.
        if (t.RenderTargetWriteMask > D3D11_COLOR_WRITE_ENABLE_ALL) return E_INVALIDARG;
        // Factors and operations are checked only on targets with blending on; disabled targets
        // may hold any values.
        if (t.BlendEnable && !(validBlend(t.SrcBlend) && validBlend(t.DestBlend) && validBlendOp(t.BlendOp) &&
                               validBlend(t.SrcBlendAlpha) && validBlend(t.DestBlendAlpha) &&
                               validBlendOp(t.BlendOpAlpha)))
            return E_INVALIDARG;
    }
    return createState<BlendStateImpl>(this, 'b', *desc, state);
}

HRESULT DeviceImpl::CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** state) {
    HRESULT injected;
    if (injectedHresult("CreateDepthStencilState", &injected)) return injected;
    // The depth function is checked only when depth testing is on, and both stencil faces only
    // when stencil is on.
    if (desc == nullptr || desc->DepthWriteMask > D3D11_DEPTH_WRITE_MASK_ALL ||
        (desc->DepthEnable && !validComparison(desc->DepthFunc)) ||
        (desc->StencilEnable && !(validStencilFace(desc->FrontFace) && validStencilFace(desc->BackFace))))
        return E_INVALIDARG;
    return createState<DepthStencilStateImpl>(this, 'd', *desc, state);
}

HRESULT DeviceImpl::CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) {
    HRESULT injected;
    if (injectedHresult("CreateRasterizerState", &injected)) return injected;
    // Fill and cull modes must be known values, and NaN bias values are refused; other fields pass
    // unchecked.
    if (desc == nullptr || (desc->FillMode != D3D11_FILL_WIREFRAME && desc->FillMode != D3D11_FILL_SOLID) ||
        desc->CullMode < D3D11_CULL_NONE || desc->CullMode > D3D11_CULL_BACK || std::isnan(desc->DepthBiasClamp) ||
        std::isnan(desc->SlopeScaledDepthBias))
        return E_INVALIDARG;
    return createState<RasterizerStateImpl>(this, 'r', *desc, state);
}

HRESULT DeviceImpl::CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** state) {
    HRESULT injected;
    if (injectedHresult("CreateSamplerState", &injected)) return injected;
    // MaxAnisotropy up to 16, a comparison function only for filters with bit 0x80 set, LOD values
    // not NaN with MinLOD at most MaxLOD, and MipLODBias within -16 to 15.99.
    if (desc == nullptr || !validFilter(desc->Filter) || !validAddress(desc->AddressU) ||
        !validAddress(desc->AddressV) || !validAddress(desc->AddressW) || desc->MaxAnisotropy > 16 ||
        ((desc->Filter & 0x80u) && !validComparison(desc->ComparisonFunc)) || std::isnan(desc->MinLOD) ||
        std::isnan(desc->MaxLOD) || desc->MinLOD > desc->MaxLOD || std::isnan(desc->MipLODBias) ||
        desc->MipLODBias < -16.0f || desc->MipLODBias > 15.99f)
        return E_INVALIDARG;
    return createState<SamplerStateImpl>(this, 's', *desc, state);
}

HRESULT DeviceImpl::CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) {
    HRESULT injected;
    if (injectedHresult("CreateQuery", &injected)) return injected;
    if (query) *query = nullptr;
    // Only event queries without misc flags can be created.
    if (desc == nullptr || desc->Query != D3D11_QUERY_EVENT || desc->MiscFlags != 0) return E_INVALIDARG;
    auto* made = new (std::nothrow) QueryImpl(this, *desc);
    if (made == nullptr) return E_OUTOFMEMORY;
    return handOut(static_cast<ID3D11Query*>(made), query);
}

HRESULT DeviceImpl::OpenSharedResource(HANDLE handle, REFIID riid, void** resource) {
    HRESULT injected;
    if (injectedHresult("OpenSharedResource", &injected)) return injected;
    if (resource == nullptr) return E_INVALIDARG;
    *resource = nullptr;
    // The interface is checked before the handle is opened, so an unsupported interface fails
    // without opening the shared texture.
    if (riid != IID_ID3D11Texture2D && riid != IID_ID3D11Resource && riid != IID_IDXGIResource &&
        riid != IID_IDXGIResource1 && riid != IID_IUnknown)
        return E_NOINTERFACE;
    ComRef<TextureImpl> opened;
    // opened drops its reference on return, leaving the caller the one added by QueryInterface.
    const HRESULT hr = openSharedTexture(this, handle, opened);
    if (FAILED(hr)) return hr;
    return opened->QueryInterface(riid, resource);
}

HRESULT DeviceImpl::CreateFence(UINT64 initialValue, D3D11_FENCE_FLAG flags, REFIID riid, void** fence) {
    HRESULT injected;
    if (injectedHresult("CreateFence", &injected)) return injected;
    if (fence == nullptr) return E_INVALIDARG;
    *fence = nullptr;
    // Only unflagged fences are made, and each of the three accepted interfaces receives the
    // ID3D11Fence pointer.
    if (flags != D3D11_FENCE_FLAG_NONE) return E_INVALIDARG;
    if (riid != IID_ID3D11Fence && riid != IID_IUnknown && riid != IID_ID3D11DeviceChild) return E_NOINTERFACE;
    auto* made = new (std::nothrow) FenceImpl(this, initialValue);
    if (made == nullptr) return E_OUTOFMEMORY;
    *fence = static_cast<ID3D11Fence*>(made);
    return S_OK;
}

// Opening a shared fence always fails with E_INVALIDARG after the forced-result hook, with the
// out-pointer cleared.
HRESULT DeviceImpl::OpenSharedFence(HANDLE, REFIID, void** fence) {
    HRESULT injected;
    if (injectedHresult("OpenSharedFence", &injected)) return injected;
    if (fence) *fence = nullptr;
    return E_INVALIDARG;
}

}  // namespace win32::d3d11

namespace win32 {

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel, ID3D11DeviceContext** context) {
    using namespace d3d11;
    HRESULT injected;
    if (injectedHresult("D3D11CreateDevice", &injected)) return injected;
    if (device) *device = nullptr;
    if (context) *context = nullptr;
    // Checks run in this order, so a wrong SDK version is reported before any adapter or driver
    // problem.
    if (sdkVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
    // An adapter must be given exactly when the driver type is unknown; a hardware driver type
    // together with an adapter fails here.
    if ((adapter != nullptr) != (driverType == D3D_DRIVER_TYPE_UNKNOWN)) return E_INVALIDARG;
    // A software module must be given exactly for the software driver type, which the next check
    // then reports as unsupported.
    if (driverType == D3D_DRIVER_TYPE_SOFTWARE ? software == nullptr : software != nullptr) return E_INVALIDARG;
    if (driverType != D3D_DRIVER_TYPE_UNKNOWN && driverType != D3D_DRIVER_TYPE_HARDWARE) return DXGI_ERROR_UNSUPPORTED;
    constexpr UINT kKnownFlags =
        D3D11_CREATE_DEVICE_SINGLETHREADED | D3D11_CREATE_DEVICE_DEBUG | D3D11_CREATE_DEVICE_BGRA_SUPPORT;
    if ((flags & ~kKnownFlags) != 0) return E_INVALIDARG;
    if (featureLevels == nullptr && featureLevelCount != 0) return E_INVALIDARG;
    // A feature level list is optional; when given it must be nonempty and hold at least one level
    // no higher than 11_0, and the device always reports 11_0.
    if (featureLevels != nullptr) {
        if (featureLevelCount == 0) return E_INVALIDARG;
        bool offered = false;
        for (UINT i = 0; i < featureLevelCount; ++i) offered = offered || featureLevels[i] <= D3D_FEATURE_LEVEL_11_0;
        if (!offered) return E_INVALIDARG;
    }
    ComRef<AdapterImpl> chosen;
    // A supplied adapter must be one of this module's AdapterImpl objects; without one, the first
    // current adapter is wrapped in a new AdapterImpl.
    if (adapter) {
        auto* ours = dynamic_cast<AdapterImpl*>(adapter);
        if (ours == nullptr) return E_INVALIDARG;
        chosen = ComRef<AdapterImpl>(ours);
    } else {
        auto adapters = currentAdapters();
        if (adapters.empty()) return DXGI_ERROR_UNSUPPORTED;
        chosen.Attach(new AdapterImpl(adapters.front()));
    }
    // The feature level is written before the S_FALSE return, so a call asking for neither device
    // nor context still learns it.
    if (featureLevel) *featureLevel = D3D_FEATURE_LEVEL_11_0;
    if (device == nullptr && context == nullptr) return S_FALSE;
    // The device takes its own adapter reference in its constructor, so chosen can drop its
    // reference when the function returns.
    auto* made = new (std::nothrow) DeviceImpl(chosen.Get(), flags);
    if (made == nullptr) return E_OUTOFMEMORY;
    // The context is taken before the device pointer is handed out; when only the context is
    // wanted, the device reference is released and the context alone is returned.
    if (context) made->GetImmediateContext(context);
    if (device)
        *device = static_cast<ID3D11Device5*>(made);
    else
        made->Release();
    return S_OK;
}

}  // namespace win32
