#pragma once
// Internal to the DXGI stand-in: the adapters of the software device.

#include "platform/d3d11/D3D11Testing.h"

#include <atomic>
#include <vector>

namespace win32::d3d11 {

class AdapterImpl final : public IDXGIAdapter1 {
public:
    explicit AdapterImpl(testing::SoftwareAdapter adapter) : adapter_(std::move(adapter)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override;
    HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override;
    HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override;
    const testing::SoftwareAdapter& adapter() const { return adapter_; }

private:
    std::atomic<ULONG> refs_{1};
    testing::SoftwareAdapter adapter_;
};

// The adapters as the tests set them (the default one first); each call makes new adapter objects, as a new
// factory enumerates afresh.
std::vector<testing::SoftwareAdapter> currentAdapters();

}  // namespace win32::d3d11
