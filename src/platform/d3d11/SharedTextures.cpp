#include "d3d11/SharedTextures.h"

#include "d3d11/Adapters.h"
#include "d3d11/Device.h"

#include "platform/FileMappings.h"
#include "platform/GuardedCopy.h"
#include "platform/Kernel.h"

#include <unistd.h>

#include <cstdio>

namespace win32::d3d11 {

namespace {

struct Header {
    DWORD magic;
    DWORD version;
    DWORD width;
    DWORD height;
    DWORD format;
    DWORD rowPitch;
    DWORD bindFlags;
    DWORD luidLow;
    LONG luidHigh;
    DWORD reserved[7];
};
static_assert(sizeof(Header) == kSharedTextureHeaderSize, "the documented header is 64 bytes");

constexpr UINT kSharedBinds = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;

// The pixels of a shared texture: a view of the whole mapping, header first. A peer may cut the object
// short: copies go through the view's guard, and code that works on data() in place asks intact() after.
class ViewStorage final : public Storage {
public:
    ViewStorage(HANDLE mapping, void* view, std::size_t bytes)
        : mapping_(mapping), view_(static_cast<BYTE*>(view)), bytes_(bytes), guard_(guardOfView(view)) {}
    ~ViewStorage() override {
        UnmapViewOfFile(view_);
        CloseHandle(mapping_);
    }
    BYTE* data() override { return view_ + kSharedTextureHeaderSize; }
    std::size_t size() const override { return bytes_ - kSharedTextureHeaderSize; }
    bool read(std::size_t offset, void* to, std::size_t count) override {
        return copyFromView(*guard_, to, data() + offset, count);
    }
    bool write(std::size_t offset, const void* from, std::size_t count) override {
        return copyToView(*guard_, data() + offset, from, count);
    }
    bool intact() override { return viewIntact(*guard_); }
    bool writeHeader(const Header& header) { return copyToView(*guard_, view_, &header, sizeof header); }

private:
    HANDLE mapping_;
    BYTE* view_;
    std::size_t bytes_;
    const ViewGuard* guard_;
};

std::atomic<std::uint32_t> nextHandle{1};
// Names tried for one new texture before it fails.
constexpr int kSharedNameTries = 64;

}  // namespace

std::string sharedTextureMappingName(std::uint64_t handleValue) {
    char name[32];
    std::snprintf(name, sizeof name, "zirk.tex.%016llx", static_cast<unsigned long long>(handleValue));
    return name;
}

HRESULT createSharedStorage(TextureImpl& texture, std::size_t pixelBytes) {
    const std::uint64_t total = kSharedTextureHeaderSize + pixelBytes;
    bool refused = false;
    for (int attempt = 0; attempt < kSharedNameTries; ++attempt) {
        // The process id keeps handles of different processes apart; a name left behind by a process that
        // died is skipped, and so is one that a file this process may not use holds (another user's, or no
        // regular file): anyone can put one under a name we would choose next.
        const std::uint64_t value = (std::uint64_t{static_cast<std::uint32_t>(getpid())} << 32) |
                                    (std::uint64_t{nextHandle.fetch_add(1, std::memory_order_relaxed)} << 2);
        const std::string name = sharedTextureMappingName(value);
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                            static_cast<DWORD>(total >> 32), static_cast<DWORD>(total), name.c_str());
        if (mapping == nullptr) {
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) {
                refused = true;
                continue;
            }
            return error == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : E_FAIL;
        }
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(mapping);
            continue;
        }
        void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, total);
        if (view == nullptr) {
            CloseHandle(mapping);
            return E_OUTOFMEMORY;
        }
        auto storage = std::make_unique<ViewStorage>(mapping, view, total);
        const auto& desc = texture.desc();
        const LUID luid = texture.device()->adapter()->adapter().luid;
        Header header{};
        header.version = kSharedTextureVersion;
        header.width = desc.Width;
        header.height = desc.Height;
        header.format = desc.Format;
        header.rowPitch = texture.subresources()[0].rowPitch;
        header.bindFlags = desc.BindFlags & kSharedBinds;
        header.luidLow = luid.LowPart;
        header.luidHigh = luid.HighPart;
        storage->writeHeader(header);
        // The magic goes in last: an opener that finds it finds the rest complete.
        const DWORD magic = kSharedTextureMagic;
        copyToView(*guardOfView(view), view, &magic, sizeof magic);
        texture.storage = std::move(storage);
        texture.sharedHandle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
        return S_OK;
    }
    return refused ? E_ACCESSDENIED : E_FAIL;
}

HRESULT openSharedTexture(DeviceImpl* device, HANDLE handle, ComRef<TextureImpl>& texture) {
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    if (value == 0) return E_INVALIDARG;
    const std::string name = sharedTextureMappingName(value);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, 0, name.c_str());
    if (mapping == nullptr) return E_INVALIDARG;
    Header header{};
    {
        void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof header);
        const bool read = view != nullptr && copyFromView(*guardOfView(view), &header, view, sizeof header);
        if (view) UnmapViewOfFile(view);
        if (!read) {
            CloseHandle(mapping);
            return E_INVALIDARG;
        }
    }
    const FormatInfo* format = formatInfo(static_cast<DXGI_FORMAT>(header.format));
    const bool valid = header.magic == kSharedTextureMagic && header.version == kSharedTextureVersion &&
                       format != nullptr && !format->block && !format->depth && header.width >= 1 &&
                       header.height >= 1 && header.width <= D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION &&
                       header.height <= D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION &&
                       header.rowPitch == header.width * format->bytes && (header.bindFlags & ~kSharedBinds) == 0;
    if (!valid) {
        CloseHandle(mapping);
        return E_INVALIDARG;
    }
    const std::uint64_t total = kSharedTextureHeaderSize + std::uint64_t{header.rowPitch} * header.height;
    // A view past the object's end is refused, so an object shorter than its header says does not open.
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, total);
    if (view == nullptr) {
        CloseHandle(mapping);
        return E_INVALIDARG;
    }
    auto storage = std::make_unique<ViewStorage>(mapping, view, total);
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = header.width;
    desc.Height = header.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = static_cast<DXGI_FORMAT>(header.format);
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = header.bindFlags;
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
    try {
        texture.Attach(new TextureImpl(device, desc));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    texture->layOut();
    texture->storage = std::move(storage);
    texture->sharedHandle = handle;
    return S_OK;
}

}  // namespace win32::d3d11
