// A stand-in for the outside trace library, loaded by path like the real one.
#include "trace_library.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

// C linkage with default visibility keeps the exported names unmangled, so dlsym finds them by
// their plain names.
#define ZIRK_TRACE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Atomic, so a hook stored on one thread is seen by trace calls on other threads without taking
// the record's mutex.
std::atomic<TraceLibraryHook> hook{nullptr};

struct Record {
    std::mutex mutex;
    std::vector<TraceLibraryCall> calls;
};

Record& record() {
    static auto* r = new Record;  // never destroyed: the library is never unloaded
    return *r;
}

void received(const char* name, std::uint64_t a, std::uint64_t b) {
    // The hook runs before the lock is taken, so it may call traceLibraryCalls itself without
    // deadlocking.
    if (const TraceLibraryHook h = hook.load()) h(name);
    auto& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.push_back({name, a, b});
}

}  // namespace

ZIRK_TRACE_EXPORT std::size_t traceLibraryCalls(TraceLibraryCall* calls, std::size_t capacity) {
    auto& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    // At most capacity entries are copied, but the full count is returned: 5 recorded calls with
    // capacity 3 copy 3 and return 5.
    std::copy_n(r.calls.begin(), std::min(capacity, r.calls.size()), calls);
    return r.calls.size();
}

ZIRK_TRACE_EXPORT void traceLibrarySetHook(TraceLibraryHook h) { hook.store(h); }

// #name makes each function's own name the string literal that gets recorded.
#define ZIRK_TRACE_FUNCTION(name) \
    ZIRK_TRACE_EXPORT void name(std::uint64_t a, std::uint64_t b) { received(#name, a, b); }

ZIRK_TRACE_FUNCTION(logInitialise)
ZIRK_TRACE_FUNCTION(logGetGazeVector)
ZIRK_TRACE_FUNCTION(logGetGazeVector_End)
ZIRK_TRACE_FUNCTION(logIsHardwareReady)
ZIRK_TRACE_FUNCTION(logClientSubmit)
ZIRK_TRACE_FUNCTION(logWaitForRenderPose_Start)
ZIRK_TRACE_FUNCTION(logWaitForRenderPose_End)
ZIRK_TRACE_FUNCTION(logGetHmdPose)
