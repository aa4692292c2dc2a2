#include "HandleTable.h"
#include "KernelObjects.h"

#include "platform/Forks.h"
#include "platform/TestControl.h"

#include <unistd.h>

namespace win32 {
namespace {

thread_local DWORD lastError = 0;

using HandleTable = detail::HandleTable<HANDLE, detail::KernelObject>;

// Never destroyed: handles may be closed from static destructors and detached threads at exit.
HandleTable& handleTable() {
    static auto* table = new HandleTable;
    return *table;
}

const bool handlesTakePartInForks =
    detail::takePartInForks({detail::ForkOrder::KernelHandles, &handleTable().mutex()});

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL CloseHandle(HANDLE handle) {
    DWORD injected = 0;
    const bool failInjected = detail::injectedFailure("CloseHandle", &injected);
    const auto object = handleTable().remove(handle);
    if (!object) {
        SetLastError(failInjected ? injected : ERROR_INVALID_HANDLE);
        return 0;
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

HANDLE addHandle(std::shared_ptr<KernelObject> object) { return handleTable().add(std::move(object)); }

std::shared_ptr<KernelObject> findHandle(HANDLE handle) {
    auto object = handleTable().find(handle);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace detail

std::size_t testing::openHandleCount() { return handleTable().size(); }

}  // namespace win32
