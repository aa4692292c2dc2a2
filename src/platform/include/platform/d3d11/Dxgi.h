#pragma once
// DXGI stand-in: formats, adapters of the software device, the factory, and the DXGI faces of the device
// and its resources (docs/platform.md, "Direct3D 11 and DXGI").

#include "platform/d3d11/ComBase.h"

namespace win32 {

constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001u);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
constexpr HRESULT DXGI_ERROR_MORE_DATA = static_cast<HRESULT>(0x887A0003u);
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004u);
constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005u);
constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = static_cast<HRESULT>(0x887A000Au);

// The formats the software device knows (Windows numbers); others are refused where a format is checked.
enum DXGI_FORMAT : UINT {
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R32G32B32A32_TYPELESS = 1,
    DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
    DXGI_FORMAT_R32G32B32A32_UINT = 3,
    DXGI_FORMAT_R32G32B32_TYPELESS = 5,
    DXGI_FORMAT_R32G32B32_FLOAT = 6,
    DXGI_FORMAT_R32G32B32_UINT = 7,
    DXGI_FORMAT_R16G16B16A16_TYPELESS = 9,
    DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
    DXGI_FORMAT_R16G16B16A16_UNORM = 11,
    DXGI_FORMAT_R32G32_TYPELESS = 15,
    DXGI_FORMAT_R32G32_FLOAT = 16,
    DXGI_FORMAT_R32G32_UINT = 17,
    DXGI_FORMAT_R32G8X24_TYPELESS = 19,
    DXGI_FORMAT_D32_FLOAT_S8X24_UINT = 20,
    DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS = 21,
    DXGI_FORMAT_R10G10B10A2_TYPELESS = 23,
    DXGI_FORMAT_R10G10B10A2_UNORM = 24,
    DXGI_FORMAT_R10G10B10A2_UINT = 25,
    DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
    DXGI_FORMAT_R32_TYPELESS = 39,
    DXGI_FORMAT_D32_FLOAT = 40,
    DXGI_FORMAT_R32_FLOAT = 41,
    DXGI_FORMAT_R32_UINT = 42,
    DXGI_FORMAT_R24G8_TYPELESS = 44,
    DXGI_FORMAT_D24_UNORM_S8_UINT = 45,
    DXGI_FORMAT_R16_UINT = 57,
    DXGI_FORMAT_R8_UNORM = 61,
    DXGI_FORMAT_BC1_TYPELESS = 70,
    DXGI_FORMAT_BC1_UNORM = 71,
    DXGI_FORMAT_BC1_UNORM_SRGB = 72,
    DXGI_FORMAT_B8G8R8A8_UNORM = 87,
    DXGI_FORMAT_B8G8R8A8_TYPELESS = 90,
    DXGI_FORMAT_B8G8R8A8_UNORM_SRGB = 91,
};

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};

struct DXGI_SAMPLE_DESC {
    UINT Count;
    UINT Quality;
};

struct DXGI_ADAPTER_DESC {
    WCHAR Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT SubSysId;
    UINT Revision;
    SIZE_T DedicatedVideoMemory;
    SIZE_T DedicatedSystemMemory;
    SIZE_T SharedSystemMemory;
    LUID AdapterLuid;
};

struct DXGI_ADAPTER_DESC1 {
    WCHAR Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT SubSysId;
    UINT Revision;
    SIZE_T DedicatedVideoMemory;
    SIZE_T DedicatedSystemMemory;
    SIZE_T SharedSystemMemory;
    LUID AdapterLuid;
    UINT Flags;
};

constexpr UINT DXGI_ADAPTER_FLAG_NONE = 0;
constexpr UINT DXGI_ADAPTER_FLAG_SOFTWARE = 2;

ZIRK_WIN32_INTERFACE_ID(IDXGIAdapter, 1, 1);
ZIRK_WIN32_INTERFACE_ID(IDXGIAdapter1, 1, 2);
ZIRK_WIN32_INTERFACE_ID(IDXGIFactory, 1, 3);
ZIRK_WIN32_INTERFACE_ID(IDXGIFactory1, 1, 4);
ZIRK_WIN32_INTERFACE_ID(IDXGIDevice, 1, 5);
ZIRK_WIN32_INTERFACE_ID(IDXGIResource, 1, 6);
ZIRK_WIN32_INTERFACE_ID(IDXGIResource1, 1, 7);

class IDXGIAdapter : public IUnknown {
public:
    // E_INVALIDARG for a null description.
    virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};

class IDXGIAdapter1 : public IDXGIAdapter {
public:
    virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};

class IDXGIFactory : public IUnknown {
public:
    // Adapters 0, 1, ... then DXGI_ERROR_NOT_FOUND; DXGI_ERROR_INVALID_CALL for a null out pointer.
    virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) = 0;
};

class IDXGIFactory1 : public IDXGIFactory {
public:
    virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
};

class IDXGIDevice : public IUnknown {
public:
    virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;
};

class IDXGIResource : public IUnknown {
public:
    // The legacy (not NT) shared handle of a texture made with D3D11_RESOURCE_MISC_SHARED; null for any
    // other resource (S_OK as on Windows, which gives no handle then either).
    virtual HRESULT GetSharedHandle(HANDLE* sharedHandle) = 0;
};

class IDXGIResource1 : public IDXGIResource {};

// riid: IDXGIFactory or IDXGIFactory1. E_NOINTERFACE for any other, E_INVALIDARG for a null out pointer.
HRESULT CreateDXGIFactory1(REFIID riid, void** factory);

}  // namespace win32
