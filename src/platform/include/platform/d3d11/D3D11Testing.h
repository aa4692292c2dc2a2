#pragma once
// Test-only controls of the Direct3D 11 and DXGI stand-ins. Failures of named calls and call counts go
// through platform/TestControl.h (failNextCalls with an HRESULT, startCountingCalls, callCount).

#include "platform/d3d11/D3D11.h"

#include <string>
#include <vector>

namespace win32::testing {

struct SoftwareAdapter {
    std::u16string description;
    LUID luid;
    UINT vendorId = 0;
    UINT deviceId = 0;
};

// The adapters DXGI enumerates, in order, for factories and devices made from now on. The first one is the
// default adapter. An empty list makes EnumAdapters answer DXGI_ERROR_NOT_FOUND at once and devices without
// an adapter fail with DXGI_ERROR_UNSUPPORTED.
void setSoftwareAdapters(const std::vector<SoftwareAdapter>& adapters);
// Back to the one built-in adapter (defaultSoftwareAdapter()).
void resetSoftwareAdapters();
SoftwareAdapter defaultSoftwareAdapter();

// Which optional interfaces QueryInterface offers on this device (ID3D11Device1, ID3D11Device5) and on its
// immediate context (ID3D11DeviceContext4); all are on when a device is made. An interface switched off
// answers E_NOINTERFACE from then on.
struct DeviceInterfaces {
    bool device1 = true;
    bool device5 = true;
    bool context4 = true;
};
void setDeviceInterfaces(ID3D11Device* device, DeviceInterfaces interfaces);

// Misuse a real driver would punish (by a debug-layer error, a hang or undefined results). The stand-in
// goes on as the text says and lists it here, process-wide, in the order it happened.
enum class D3D11MisuseKind {
    FenceWaitNotFlushed,     // a CPU wait on a fence value whose signal was still queued, not flushed
    ForeignObject,           // an object of another device, or not of this stand-in, passed in
    ImmutableUpdated,        // an immutable (or otherwise not updatable) resource written
    LockedResourceUsed,      // a resource used while another API holds it locked
    InvalidCall,             // any other call the documentation forbids (slot ranges, boxes, formats)
    DrawRefused,             // a draw whose state is incomplete or out of range
};
struct D3D11Misuse {
    D3D11MisuseKind kind;
    std::string call;    // the stand-in that found it, e.g. "UpdateSubresource"
    std::string detail;  // what was wrong
};
std::vector<D3D11Misuse> d3d11Misuses();
void clearD3D11Misuses();

// The draws this context accepted, in order.
struct RecordedDraw {
    UINT indexCount;
    UINT startIndex;
    INT baseVertex;
};
std::vector<RecordedDraw> recordedDraws(ID3D11DeviceContext* context);

}  // namespace win32::testing
