#pragma once
// A device and its immediate context on the default software adapter, for the Direct3D 11 stand-in's tests.

#include "platform/d3d11/ComRef.h"
#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/D3D11Testing.h"
#include "platform/d3d11/ShaderBlob.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace zirktest {

using win32::ComRef;

// The count an object has right now (AddRef then Release).
template <class T>
win32::ULONG refCount(T* object) {
    object->AddRef();
    return object->Release();
}

// The adapters DXGI enumerates while it lives; the one built-in adapter is back when it goes.
class SoftwareAdaptersSet {
public:
    explicit SoftwareAdaptersSet(const std::vector<win32::testing::SoftwareAdapter>& adapters) {
        win32::testing::setSoftwareAdapters(adapters);
    }
    ~SoftwareAdaptersSet() { win32::testing::resetSoftwareAdapters(); }
    SoftwareAdaptersSet(const SoftwareAdaptersSet&) = delete;
    SoftwareAdaptersSet& operator=(const SoftwareAdaptersSet&) = delete;
};

inline ComRef<win32::ID3D11Device> makeDevice(ComRef<win32::ID3D11DeviceContext>* context = nullptr) {
    ComRef<win32::ID3D11Device> device;
    win32::ID3D11DeviceContext* raw = nullptr;
    const auto hr = win32::D3D11CreateDevice(nullptr, win32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                             win32::D3D11_SDK_VERSION, device.ReleaseAndGetAddressOf(), nullptr,
                                             context ? &raw : nullptr);
    EXPECT_EQ(hr, win32::S_OK);
    if (context) context->Attach(raw);
    return device;
}

// A buffer of `bytes` with `bind` flags, filled from `data` when given (dynamic buffers get CPU write access).
inline ComRef<win32::ID3D11Buffer> makeBuffer(win32::ID3D11Device* device, win32::UINT bytes, win32::UINT bind,
                                              win32::D3D11_USAGE usage = win32::D3D11_USAGE_DEFAULT,
                                              const void* data = nullptr) {
    const win32::D3D11_BUFFER_DESC d{
        bytes, usage, bind, usage == win32::D3D11_USAGE_DYNAMIC ? win32::UINT(win32::D3D11_CPU_ACCESS_WRITE) : 0u,
        0, 0};
    const win32::D3D11_SUBRESOURCE_DATA init{data, 0, 0};
    ComRef<win32::ID3D11Buffer> b;
    EXPECT_EQ(device->CreateBuffer(&d, data ? &init : nullptr, b.ReleaseAndGetAddressOf()), win32::S_OK);
    return b;
}

// How many entries of one kind the misuse list holds.
inline std::size_t misuseCount(win32::testing::D3D11MisuseKind kind) {
    std::size_t n = 0;
    for (const auto& m : win32::testing::d3d11Misuses()) n += m.kind == kind;
    return n;
}

inline win32::D3D11_TEXTURE2D_DESC textureDesc(win32::UINT width, win32::UINT height,
                                               win32::DXGI_FORMAT format = win32::DXGI_FORMAT_R8G8B8A8_UNORM) {
    win32::D3D11_TEXTURE2D_DESC d{};
    d.Width = width;
    d.Height = height;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = format;
    d.SampleDesc = {1, 0};
    d.Usage = win32::D3D11_USAGE_DEFAULT;
    d.BindFlags = win32::D3D11_BIND_SHADER_RESOURCE | win32::D3D11_BIND_RENDER_TARGET;
    return d;
}

inline win32::D3D11_TEXTURE2D_DESC stagingDesc(win32::UINT width, win32::UINT height,
                                               win32::DXGI_FORMAT format = win32::DXGI_FORMAT_R8G8B8A8_UNORM) {
    auto d = textureDesc(width, height, format);
    d.Usage = win32::D3D11_USAGE_STAGING;
    d.BindFlags = 0;
    d.CPUAccessFlags = win32::D3D11_CPU_ACCESS_READ;
    return d;
}

// The pixels of `texture` (one subresource, 4 bytes a pixel), read back through a staging copy.
inline std::vector<std::uint32_t> readPixels(win32::ID3D11Device* device, win32::ID3D11DeviceContext* context,
                                             win32::ID3D11Texture2D* texture) {
    win32::D3D11_TEXTURE2D_DESC d;
    texture->GetDesc(&d);
    ComRef<win32::ID3D11Texture2D> staging;
    const auto desc = stagingDesc(d.Width, d.Height, d.Format);
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, staging.ReleaseAndGetAddressOf()), win32::S_OK);
    if (!staging) return {};
    context->CopyResource(staging.Get(), texture);
    win32::D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(context->Map(staging.Get(), 0, win32::D3D11_MAP_READ, 0, &mapped), win32::S_OK);
    std::vector<std::uint32_t> pixels(std::size_t{d.Width} * d.Height);
    for (win32::UINT y = 0; y < d.Height; ++y)
        std::memcpy(pixels.data() + std::size_t{y} * d.Width,
                    static_cast<const std::uint8_t*>(mapped.pData) + std::size_t{y} * mapped.RowPitch, d.Width * 4);
    context->Unmap(staging.Get(), 0);
    return pixels;
}

}  // namespace zirktest
