#pragma once
// What every object of the Direct3D 11 back end shares: the HRESULT test and Base_D3D, the plain copies
// of the back end's device and immediate context.

#include "platform/d3d11/ComRef.h"
#include "platform/d3d11/D3D11.h"

#include <cstdint>

namespace Zirk {

class Backend_D3D;
class IBase;

// Returns when `hr` is not negative; otherwise throws "<call>: <HRESULT text>".
void throwIfFailed(std::int32_t hr, const char* call);

class Base_D3D {
public:
    // No reference of their own: the object's IBase keeps the back end, and with it both, alive.
    win32::ID3D11Device* const d3dDevice;
    win32::ID3D11DeviceContext* const d3dContext;

protected:
    explicit Base_D3D(const Backend_D3D& backend);
    ~Base_D3D() = default;
    Base_D3D(const Base_D3D&) = delete;
    Base_D3D& operator=(const Base_D3D&) = delete;

    // The back end this object was made by (its IBase's back end, seen as what it is).
    static Backend_D3D& d3dBackendOf(const IBase& object);
};

}  // namespace Zirk
