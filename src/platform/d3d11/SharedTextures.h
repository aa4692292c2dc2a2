#pragma once
// Internal to the Direct3D 11 stand-in: textures shared between processes by their legacy shared handle.
// Each lives in a named file mapping with a small header before its pixels; docs/platform.md ("Shared
// textures") gives the name and the byte layout for peers in other languages.

#include "d3d11/Objects.h"

#include <string>

namespace win32::d3d11 {

constexpr std::size_t kSharedTextureHeaderSize = 64;
constexpr DWORD kSharedTextureMagic = 0x5845545Au;  // "ZTEX"
constexpr DWORD kSharedTextureVersion = 1;

// The mapping name of a shared handle: "zirk.tex." and the handle's 16 lowercase hex digits.
std::string sharedTextureMappingName(std::uint64_t handleValue);

// Makes the texture's storage a new shared mapping of `pixelBytes` and gives it a handle.
HRESULT createSharedStorage(TextureImpl& texture, std::size_t pixelBytes);
// A new texture of `device` over the mapping of `handle`; E_INVALIDARG when there is none or it is malformed.
HRESULT openSharedTexture(DeviceImpl* device, HANDLE handle, ComRef<TextureImpl>& texture);

}  // namespace win32::d3d11
