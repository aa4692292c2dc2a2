#pragma once
// For the other stand-ins that work on the software device's resources (the OpenGL interop): the hook
// that marks a resource as held locked by another API, and what that API needs to copy a texture's pixels.
// While a resource is marked, every use of it by the device (copies, updates, maps, clears, draws into it)
// is listed as misuse (D3D11MisuseKind::LockedResourceUsed).

#include "platform/d3d11/D3D11.h"

#include <functional>

namespace win32::d3d11 {

// False when the resource is not one of this stand-in's.
bool setLockedByOtherApi(ID3D11Resource* resource, bool locked);

// The device of this stand-in behind `object` (any of the device's interfaces), without a reference added;
// null for anything else.
ID3D11Device* softwareDevice(IUnknown* object);

struct SoftwareTextureInfo {
    ID3D11Texture2D* texture;  // the texture itself; no reference added
    ID3D11Device* device;  // as softwareDevice answers it; no reference added
    D3D11_TEXTURE2D_DESC desc;
    UINT rowPitch;  // bytes from one row of the first subresource to the next
};

// False when `object` is not a 2D texture of this stand-in.
bool describeSoftwareTexture(IUnknown* object, SoftwareTextureInfo* info);

// Calls `access` with the bytes of the texture's first subresource, in place (rows of rowPitch bytes,
// top row first). The bytes of a shared texture are a view of a mapping that a peer may cut short: reads
// and writes of the lost part do not fault, and the answer is false when any bytes were lost before or
// during the access. Also false, without calling `access`, when `object` is not a texture of this stand-in.
bool accessSoftwareTexturePixels(IUnknown* object, const std::function<void(BYTE* pixels)>& access);

}  // namespace win32::d3d11
