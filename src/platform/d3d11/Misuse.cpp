#include "d3d11/Device.h"

#include "platform/Forks.h"

#include <mutex>

namespace win32::d3d11 {

namespace {

struct MisuseList {
    std::mutex mutex;
    std::vector<testing::D3D11Misuse> entries;
};

MisuseList& misuseList() {
    static auto* list = new MisuseList;  // never destroyed: objects may be released during exit
    return *list;
}

const bool misuseTakesPartInForks =
    win32::detail::takePartInForks({win32::detail::ForkOrder::D3D11Misuse, &misuseList().mutex});

}  // namespace

void recordMisuse(testing::D3D11MisuseKind kind, const char* call, std::string detail) {
    auto& list = misuseList();
    std::lock_guard<std::mutex> lock(list.mutex);
    // Bounded, so that a program that misuses the device every frame does not grow without end.
    if (list.entries.size() < 4096) list.entries.push_back({kind, call, std::move(detail)});
}

}  // namespace win32::d3d11

namespace win32::testing {

std::vector<D3D11Misuse> d3d11Misuses() {
    auto& list = d3d11::misuseList();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.entries;
}

void clearD3D11Misuses() {
    auto& list = d3d11::misuseList();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.entries.clear();
}

void setDeviceInterfaces(ID3D11Device* device, DeviceInterfaces interfaces) {
    auto* impl = d3d11::deviceOf(device);
    if (impl == nullptr) return;
    impl->offersDevice1 = interfaces.device1;
    impl->offersDevice5 = interfaces.device5;
    impl->offersContext4 = interfaces.context4;
}

}  // namespace win32::testing
