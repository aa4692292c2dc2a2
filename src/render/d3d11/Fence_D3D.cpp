#include "render/d3d11/Fence_D3D.h"

#include "render/d3d11/Backend_D3D.h"
#include "platform/Events.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/NotNull.h"
#include "RuntimeCommon/SystemUtils.h"

#include <thread>

namespace Zirk {

Fence_D3D::Fence_D3D(const std::shared_ptr<Backend_D3D>& owner) : IFence(owner, false), Base_D3D(*owner) {
    const win32::D3D11_QUERY_DESC desc{win32::D3D11_QUERY_EVENT, 0};
    const auto hr = d3dDevice->CreateQuery(&desc, query_.ReleaseAndGetAddressOf());
    if (hr < 0) makeErrorStream("Failed to create fence query: ") << hresultText(hr);
    // Ending a null query would be undefined; no fence is made instead.
    NotNull<win32::ID3D11Query*>::check(query_.Get());
    // The query follows all work issued so far, and that work is sent on its way.
    d3dContext->End(query_.Get());
    d3dContext->Flush();
}

Fence_D3D::~Fence_D3D() = default;

void Fence_D3D::wait() {
    for (;;) {
        const auto hr = d3dContext->GetData(query_.Get(), nullptr, 0, 0);
        if (hr == win32::S_OK) return;
        if (hr < 0) makeErrorStream("Unknown error from fence: ") << hresultText(hr);
        std::this_thread::yield();
    }
}

Fence_D3D_11_4::Fence_D3D_11_4(const std::shared_ptr<Backend_D3D>& owner, win32::ID3D11Device5* device5,
                               win32::ID3D11DeviceContext4* context4)
    : IFence(owner, true), Base_D3D(*owner) {
    throwIfFailed(device5->CreateFence(0, win32::D3D11_FENCE_FLAG_NONE, win32::iidOf<win32::ID3D11Fence>(),
                                       reinterpret_cast<void**>(fence_.ReleaseAndGetAddressOf())),
                  "CreateFence");
    NotNull<win32::ID3D11Fence*>::check(fence_.Get());
    completionEvent_ = UniqueHandle(win32::CreateEventW(nullptr, 0, 0, nullptr));
    if (!completionEvent_) makeErrorStream("Unable to create handle ") << lastErrorText();
    throwIfFailed(context4->Signal(fence_.Get(), 1), "Signal");
    // A signal still queued when the CPU starts waiting would never be carried out: send it now.
    d3dContext->Flush();
    throwIfFailed(fence_->SetEventOnCompletion(1, completionEvent_.get()), "SetEventOnCompletion");
}

Fence_D3D_11_4::~Fence_D3D_11_4() {
    completionEvent_.reset();
    fence_.Reset();
}

void Fence_D3D_11_4::wait() {
    // The auto-reset event fires once; a fence already passed needs no wait at all.
    if (fence_->GetCompletedValue() >= 1) return;
    const auto answer = win32::WaitForSingleObject(completionEvent_.get(), win32::INFINITE);
    if (answer != win32::WAIT_OBJECT_0) makeErrorStream("WaitForSingleObject returned  ") << answer;
}

}  // namespace Zirk
