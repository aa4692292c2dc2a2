#pragma once
// The two GPU fences of the Direct3D 11 back end: an event query, polled (the fallback), and an
// ID3D11Fence whose completion sets an event the waiting thread sleeps on (deferrable).

#include "render/IFence.h"
#include "render/d3d11/D3DCommon.h"
#include "RuntimeCommon/SharedMemory.h"

namespace Zirk {

class Fence_D3D : public IFence, public Base_D3D {
public:
    // Ends an event query after the work issued so far and flushes it to the GPU. Throws "Failed to create
    // fence query: <HRESULT text>".
    explicit Fence_D3D(const std::shared_ptr<Backend_D3D>& owner);
    ~Fence_D3D() override;
    // Polls the query, yielding between polls. Throws "Unknown error from fence: <HRESULT text>".
    void wait() override;

private:
    win32::ComRef<win32::ID3D11Query> query_;
};

class Fence_D3D_11_4 : public IFence, public Base_D3D {
public:
    // Signals a new fence to 1 on the context, flushes the signal and asks for the event at 1.
    Fence_D3D_11_4(const std::shared_ptr<Backend_D3D>& owner, win32::ID3D11Device5* device5,
                   win32::ID3D11DeviceContext4* context4);
    ~Fence_D3D_11_4() override;
    // Sleeps on the event until the fence has passed; returns at once when it already has (also on a second
    // wait). Throws "WaitForSingleObject returned  <answer>".
    void wait() override;

private:
    win32::ComRef<win32::ID3D11Fence> fence_;
    UniqueHandle completionEvent_;
};

}  // namespace Zirk
