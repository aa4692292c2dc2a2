#pragma once
// What the software device knows of each format: its size and the family of formats that share a layout
// (the typeless one), which decides what views and copies may mix.

#include "platform/d3d11/Dxgi.h"

namespace win32::d3d11 {

struct FormatInfo {
    DXGI_FORMAT format;
    UINT bytes;          // per pixel, or per 4x4 block for a block-compressed format
    bool block;
    DXGI_FORMAT family;  // the typeless format of the family (the format itself when it has none here)
    bool depth;
};

// Null for a format the device does not know.
const FormatInfo* formatInfo(DXGI_FORMAT format);

// A typeless format stores bits without a meaning; views and render targets need a typed one.
inline bool isTypeless(const FormatInfo& info) {
    switch (info.format) {
    case DXGI_FORMAT_R32G32B32A32_TYPELESS: case DXGI_FORMAT_R32G32B32_TYPELESS:
    case DXGI_FORMAT_R16G16B16A16_TYPELESS: case DXGI_FORMAT_R32G32_TYPELESS: case DXGI_FORMAT_R32G8X24_TYPELESS:
    case DXGI_FORMAT_R10G10B10A2_TYPELESS: case DXGI_FORMAT_R8G8B8A8_TYPELESS: case DXGI_FORMAT_R32_TYPELESS:
    case DXGI_FORMAT_R24G8_TYPELESS: case DXGI_FORMAT_BC1_TYPELESS: case DXGI_FORMAT_B8G8R8A8_TYPELESS:
        return true;
    default:
        return false;
    }
}

inline UINT rowBytes(const FormatInfo& info, UINT width) {
    return info.block ? ((width + 3) / 4) * info.bytes : width * info.bytes;
}
inline UINT rowCount(const FormatInfo& info, UINT height) { return info.block ? (height + 3) / 4 : height; }

}  // namespace win32::d3d11
