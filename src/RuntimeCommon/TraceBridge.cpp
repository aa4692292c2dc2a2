#include "RuntimeCommon/TraceBridge.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/Forks.h"
#include "platform/Modules.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

using TraceFunction = void (*)(std::uint64_t, std::uint64_t);

struct TraceModule {
    explicit TraceModule(win32::HMODULE loaded) : module(loaded) {}

    const win32::HMODULE module;
    // A null entry records a name the library does not export, so it is looked up (and reported) once.
    std::map<std::string, TraceFunction> functions;  // under traceFunctionsLock
};

// The trace library is looked for by the first trace point and kept from then on; the loading and the
// look-ups of its functions each hold a lock of their own, which a fork takes first (the loading reads the
// configuration and loads a library; the look-ups ask the loaded one), so that a child finds neither half
// done. Both are made while the library loads.
struct TraceLoad {
    std::mutex mutex;
    std::atomic<bool> decided{false};           // set under mutex, once module is
    std::atomic<TraceModule*> module{nullptr};  // written under mutex
};

TraceLoad& traceLoad() {
    static auto* load = new TraceLoad;
    return *load;
}

std::mutex& traceFunctionsLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

const bool traceTakesPartInForks =
    win32::detail::takePartInForks({win32::detail::ForkOrder::TraceLibrary, &traceLoad().mutex}) &&
    win32::detail::takePartInForks({win32::detail::ForkOrder::TraceFunctions, &traceFunctionsLock()});

[[gnu::noinline]] TraceModule* loadTraceModule() {
    if (!getConfigBool("ALLOW_TRACE_LOGGING")) return nullptr;
    const std::string path = getConfigString("TRACE_DLL_PATH");
    const win32::HMODULE module = win32::LoadLibraryW(toUtf16(path).c_str());
    if (module == nullptr) {
        LogLine(LogSeverity::Warning, "Unable to load ZIRK ETW module at ") << path << ": " << lastErrorText();
        return nullptr;
    }
    LogLine(LogSeverity::Debug, "Loaded ZIRK ETW module at ") << path;
    return new TraceModule(module);  // never freed: the library stays loaded for the life of the process
}

[[gnu::noinline]] TraceModule* decideTraceModule() {
    TraceLoad& load = traceLoad();
    std::lock_guard<std::mutex> lock(load.mutex);
    if (!load.decided.load(std::memory_order_relaxed)) {
        // A configuration error thrown here leaves it undecided, so the next trace point tries again.
        load.module.store(loadTraceModule(), std::memory_order_relaxed);
        load.decided.store(true, std::memory_order_release);
    }
    return load.module.load(std::memory_order_relaxed);
}

// Null when tracing is off or the library failed to load; neither is tried again.
TraceModule* traceModule() {
    TraceLoad& load = traceLoad();
    if (load.decided.load(std::memory_order_acquire)) return load.module.load(std::memory_order_relaxed);
    return decideTraceModule();
}

}  // namespace

namespace {

// Apart from the check for a loaded library, so that a trace point with tracing off costs a call and a test.
[[gnu::noinline]] void callLoadedTraceFunction(TraceModule& trace, const char* name, std::uint64_t a,
                                                std::uint64_t b) {
    TraceFunction function = nullptr;
    bool missing = false;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(traceFunctionsLock());
        const auto [entry, inserted] = trace.functions.try_emplace(name, nullptr);
        if (inserted) {
            const win32::FARPROC found = win32::GetProcAddress(trace.module, name);
            if (found == nullptr) {
                missing = true;
                error = lastErrorText();
            } else {
                entry->second = reinterpret_cast<TraceFunction>(found);
            }
        }
        function = entry->second;
    }
    if (missing) LogLine(LogSeverity::Warning, "Unable to find trace function ") << name << ": " << error;
    // Outside the lock: several threads may be inside the trace library at once.
    if (function != nullptr) function(a, b);
}

}  // namespace

void callTraceFunction(const char* name, std::uint64_t a, std::uint64_t b) {
    TraceModule* const trace = traceModule();
    if (trace != nullptr) callLoadedTraceFunction(*trace, name, a, b);
}

std::int32_t checkWaitResult(std::int32_t result) {
    if (result < 0 || result > 4) throw std::runtime_error("Invalid wait result: " + std::to_string(result));
    return result;
}

#define ZIRK_TRACE_POINT(name) \
    void name() { callTraceFunction(#name, 0, 0); }

ZIRK_TRACE_POINT(logInitialise)
ZIRK_TRACE_POINT(logCheckEyesClosed)
ZIRK_TRACE_POINT(logCheckEyesTracked)
ZIRK_TRACE_POINT(logCheckSoftwareVersions)
ZIRK_TRACE_POINT(logGetSoftwareVersions)
ZIRK_TRACE_POINT(logEnsureEyeTrackingCalibration)
ZIRK_TRACE_POINT(logGetEyeToHeadMatrices)
ZIRK_TRACE_POINT(logGetEyeToHeadMatrices_End)
ZIRK_TRACE_POINT(logGetGazeConvergence)
ZIRK_TRACE_POINT(logGetGazeConvergence_End)
ZIRK_TRACE_POINT(logGetGazeVector)
ZIRK_TRACE_POINT(logGetGazeVector_End)
ZIRK_TRACE_POINT(logGetGazeVectors)
ZIRK_TRACE_POINT(logGetGazeVectors_End)
ZIRK_TRACE_POINT(logGetHmdPose)
ZIRK_TRACE_POINT(logGetIOD)
ZIRK_TRACE_POINT(logGetIOD_End)
ZIRK_TRACE_POINT(logGetPoseByIndex)
ZIRK_TRACE_POINT(logGetPoseByIndex_End)
ZIRK_TRACE_POINT(logGetProjectionMatricesLH)
ZIRK_TRACE_POINT(logGetProjectionMatricesLH_End)
ZIRK_TRACE_POINT(logGetProjectionMatricesRH)
ZIRK_TRACE_POINT(logGetProjectionMatricesRH_End)
ZIRK_TRACE_POINT(logGetRawProjectionValues)
ZIRK_TRACE_POINT(logGetRawProjectionValues_End)
ZIRK_TRACE_POINT(logIsEyeTrackingCalibrated)
ZIRK_TRACE_POINT(logIsEyeTrackingCalibrating)
ZIRK_TRACE_POINT(logIsEyeTrackingEnabled)
ZIRK_TRACE_POINT(logIsEyeTrackingReady)
ZIRK_TRACE_POINT(logIsHardwareConnected)
ZIRK_TRACE_POINT(logIsHardwareReady)
ZIRK_TRACE_POINT(logIsMotionReady)
ZIRK_TRACE_POINT(logIsPositionReady)
ZIRK_TRACE_POINT(logManualDriftCorrection3D)
ZIRK_TRACE_POINT(logTareOrientationSensor)
ZIRK_TRACE_POINT(logTarePositionSensors)
ZIRK_TRACE_POINT(logTriggerOnePointCalibration)
ZIRK_TRACE_POINT(logClientSubmit)
ZIRK_TRACE_POINT(logInternalSubmit)
ZIRK_TRACE_POINT(logClientFrameIncrement)
ZIRK_TRACE_POINT(logWaitForRenderPose_Start)

#undef ZIRK_TRACE_POINT

void logWaitForRenderPose_End(std::int32_t result, std::uint64_t elapsed) {
    callTraceFunction("logWaitForRenderPose_End", static_cast<std::uint64_t>(checkWaitResult(result)), elapsed);
}
