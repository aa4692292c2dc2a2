#pragma once
// For the other stand-ins that work on the software device's resources (the OpenGL interop): the hook
// that marks a resource as held locked by another API. While it is marked, every use of it by the device
// (copies, updates, maps, clears, draws into it) is listed as misuse (D3D11MisuseKind::LockedResourceUsed).

#include "platform/d3d11/D3D11.h"

namespace win32::d3d11 {

// False when the resource is not one of this stand-in's.
bool setLockedByOtherApi(ID3D11Resource* resource, bool locked);

}  // namespace win32::d3d11
