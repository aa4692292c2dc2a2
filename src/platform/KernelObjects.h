#pragma once
// Internal to the stand-ins: the table of live handles and the hooks of the test controls.

#include "platform/Kernel.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace win32::detail {

// Anything a HANDLE can stand for. close() runs once, from CloseHandle; it returns false with the last
// error set when the release failed (the handle is gone either way, as on Windows).
class KernelObject {
public:
    virtual ~KernelObject() = default;
    virtual bool close() { return true; }
};

HANDLE addHandle(std::shared_ptr<KernelObject> object);

// The live object behind a handle, or null with ERROR_INVALID_HANDLE when the handle is unknown, closed
// or of another kind. The shared pointer keeps the object alive while the caller uses it.
std::shared_ptr<KernelObject> findHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> findHandleOf(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(findHandle(handle));
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// Not zero while a test control is armed: counting started, or a failure asked for and not yet used up.
__attribute__((visibility("hidden"))) extern std::atomic<std::uint32_t> testControlsArmed;

// The armed part of injectedFailure.
bool armedInjectedFailure(const char* call, DWORD* error);

// Every stand-in asks this first. Counts the call when counting has started; returns true, with the injected
// error in *error and set as the last error, when a test asked this call to fail. With nothing armed it is
// one relaxed load.
inline bool injectedFailure(const char* call, DWORD* error) {
    if (testControlsArmed.load(std::memory_order_relaxed) == 0) return false;
    return armedInjectedFailure(call, error);
}

}  // namespace win32::detail
