#include "KernelObjects.h"

#include "platform/TestControl.h"

#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace win32 {
namespace {

thread_local DWORD lastError = 0;

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<detail::KernelObject>> objects;
};

// Never destroyed: handles may be closed from static destructors and detached threads at exit.
HandleTable& handleTable() {
    static auto* table = new HandleTable;
    return *table;
}

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL CloseHandle(HANDLE handle) {
    DWORD injected = 0;
    const bool failInjected = detail::injectedFailure("CloseHandle", &injected);
    std::shared_ptr<detail::KernelObject> object;
    {
        auto& table = handleTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.objects.find(handle);
        if (it == table.objects.end()) {
            SetLastError(failInjected ? injected : ERROR_INVALID_HANDLE);
            return 0;
        }
        object = std::move(it->second);
        table.objects.erase(it);
    }
    const bool closed = object->close();
    // An injected failure is reported, but the handle is gone as after any failed close, so that a test
    // of a caller's error path does not see a leak the caller did not make.
    if (failInjected) {
        SetLastError(injected);
        return 0;
    }
    return closed ? 1 : 0;
}

namespace detail {

HANDLE addHandle(std::shared_ptr<KernelObject> object) {
    HANDLE handle = object.get();
    auto& table = handleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<KernelObject> findHandle(HANDLE handle) {
    auto& table = handleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

}  // namespace detail

std::size_t testing::openHandleCount() {
    auto& table = handleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.objects.size();
}

}  // namespace win32
