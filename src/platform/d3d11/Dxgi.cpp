/*
 * Provides the DXGI factory and its adapters over a process-wide list of software adapters that
 * tests can replace. A factory copies the list once when it is built and wraps each entry in an
 * AdapterImpl. Later changes to the list therefore reach only factories made afterwards.
 * Enumeration, the adapter descriptions and factory creation ask injectedHresult first, so a test
 * can make them fail before any argument is checked.
 */
#include "d3d11/Adapters.h"
#include "d3d11/Objects.h"

#include "platform/Forks.h"

#include <algorithm>
#include <mutex>

namespace win32::d3d11 {

namespace {

// Starts with the single default adapter; setSoftwareAdapters replaces the whole vector under the
// mutex.
struct AdapterList {
    std::mutex mutex;
    std::vector<testing::SoftwareAdapter> adapters{testing::defaultSoftwareAdapter()};
};

AdapterList& adapterList() {
    static auto* list = new AdapterList;  // never destroyed: devices may be released during exit
    return *list;
}

// Hands the list's mutex to takePartInForks at its ForkOrder position; the constant exists only so
// that call runs during static initialisation.
const bool adaptersTakePartInForks =
    win32::detail::takePartInForks({win32::detail::ForkOrder::SoftwareAdapters, &adapterList().mutex});

class FactoryImpl final : public IDXGIFactory1 {
public:
    FactoryImpl() {
        // A snapshot: adapters set later do not appear in this factory.
        for (auto& adapter : currentAdapters()) adapters_.emplace_back().Attach(new AdapterImpl(adapter));
    }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // Answers only these three IIDs, all through the single IDXGIFactory1 base.
        if (riid != IID_IUnknown && riid != IID_IDXGIFactory && riid != IID_IDXGIFactory1) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IDXGIFactory1*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
    // A local pointer is passed only when the caller gave one, so a null out pointer still reaches
    // enumerate's DXGI_ERROR_INVALID_CALL.
    HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
        IDXGIAdapter1* found = nullptr;
        const HRESULT hr = enumerate("EnumAdapters", index, adapter ? &found : nullptr);
        if (adapter) *adapter = found;
        return hr;
    }
    HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
        return enumerate("EnumAdapters1", index, adapter);
    }

private:
    // An injected failure wins even over a null out pointer. With two adapters, indices 0 and 1
    // succeed, and index 2 gives DXGI_ERROR_NOT_FOUND with *adapter left null. On success the
    // caller receives its own reference.
    HRESULT enumerate(const char* call, UINT index, IDXGIAdapter1** adapter) {
        HRESULT injected;
        if (injectedHresult(call, &injected)) return injected;
        if (adapter == nullptr) return DXGI_ERROR_INVALID_CALL;
        *adapter = nullptr;
        if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
        adapters_[index]->AddRef();
        *adapter = adapters_[index].Get();
        return S_OK;
    }

    std::atomic<ULONG> refs_{1};
    std::vector<ComRef<AdapterImpl>> adapters_;
};

// Zeroes the whole desc first and copies at most 127 UTF-16 units into the 128-entry Description,
// so the name always ends in a zero. Shared system memory is reported as 2^30 bytes; the other
// memory sizes stay zero.
template <class Desc>
void fillDesc(const testing::SoftwareAdapter& adapter, Desc* desc) {
    *desc = Desc{};
    const auto length = std::min<std::size_t>(adapter.description.size(), 127);
    std::copy_n(adapter.description.data(), length, desc->Description);
    desc->VendorId = adapter.vendorId;
    desc->DeviceId = adapter.deviceId;
    desc->SharedSystemMemory = std::size_t{1} << 30;
    desc->AdapterLuid = adapter.luid;
}

}  // namespace

// Returns a copy, so callers iterate without holding the lock.
std::vector<testing::SoftwareAdapter> currentAdapters() {
    auto& list = adapterList();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.adapters;
}

HRESULT AdapterImpl::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDXGIAdapter && riid != IID_IDXGIAdapter1) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IDXGIAdapter1*>(this);
    return S_OK;
}

ULONG AdapterImpl::Release() {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT AdapterImpl::GetDesc(DXGI_ADAPTER_DESC* desc) {
    HRESULT injected;
    if (injectedHresult("GetDesc", &injected)) return injected;
    // Checked after the injection, so an injected failure is reported even for a null desc.
    if (desc == nullptr) return E_INVALIDARG;
    fillDesc(adapter_, desc);
    return S_OK;
}

HRESULT AdapterImpl::GetDesc1(DXGI_ADAPTER_DESC1* desc) {
    HRESULT injected;
    if (injectedHresult("GetDesc1", &injected)) return injected;
    if (desc == nullptr) return E_INVALIDARG;
    fillDesc(adapter_, desc);
    desc->Flags = DXGI_ADAPTER_FLAG_NONE;
    return S_OK;
}

}  // namespace win32::d3d11

namespace win32 {

// Accepts only the two factory IIDs, not IUnknown; the new factory's initial reference goes to the
// caller.
HRESULT CreateDXGIFactory1(REFIID riid, void** factory) {
    HRESULT injected;
    if (d3d11::injectedHresult("CreateDXGIFactory1", &injected)) return injected;
    if (factory == nullptr) return E_INVALIDARG;
    *factory = nullptr;
    if (riid != IID_IDXGIFactory && riid != IID_IDXGIFactory1) return E_NOINTERFACE;
    *factory = static_cast<IDXGIFactory1*>(new d3d11::FactoryImpl);
    return S_OK;
}

// The entry the list starts with and the one resetSoftwareAdapters restores.
testing::SoftwareAdapter testing::defaultSoftwareAdapter() {
    return SoftwareAdapter{u"Zirk software adapter", LUID{0x00005A17u, 0}, 0x5A17, 0x0001};
}

// Factories already made keep the adapters they copied.
void testing::setSoftwareAdapters(const std::vector<SoftwareAdapter>& adapters) {
    auto& list = d3d11::adapterList();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.adapters = adapters;
}

void testing::resetSoftwareAdapters() { setSoftwareAdapters({defaultSoftwareAdapter()}); }

}  // namespace win32
