#pragma once
// The test trace library: exports a few of the trace functions (kTraceLibraryExports), records every call
// they receive, and lets a test look at the record and step into the calls.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

struct TraceLibraryCall {
    const char* name;  // points into the library, which stays loaded
    std::uint64_t a;
    std::uint64_t b;
};

// The trace functions the library exports; every other trace point finds no export.
inline constexpr const char* kTraceLibraryExports[] = {
    "logInitialise",   "logGetGazeVector",           "logGetGazeVector_End",     "logIsHardwareReady",
    "logClientSubmit", "logWaitForRenderPose_Start", "logWaitForRenderPose_End", "logGetHmdPose",
};

// Exported as "traceLibraryCalls": the number of calls recorded so far; the first `capacity` of them, in
// the order they arrived, are copied to `calls`.
using TraceLibraryCallsFunction = std::size_t (*)(TraceLibraryCall* calls, std::size_t capacity);

// Exported as "traceLibrarySetHook": `hook` (null for none) runs on entry to every exported trace function,
// on the caller's thread, before the call is recorded.
using TraceLibraryHook = void (*)(const char* name);
using TraceLibrarySetHookFunction = void (*)(TraceLibraryHook hook);

// An export of the trace library at `path`, looked up in the loaded library, which the trace bridge keeps
// loaded for the life of the process; null before the first trace point loaded it.
template <class Function>
Function traceLibraryExport(const char* path, const char* name) {
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    auto function = reinterpret_cast<Function>(::dlsym(handle, name));
    ::dlclose(handle);
    return function;
}
