// The trace module is made once per process, so every test relies on being alone in its process (ctest runs
// each case in a process of its own). The library loaded is the test trace library (trace_library.cpp),
// which exports a few of the trace functions and records what they receive.
#include "trace_library.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/TraceBridge.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using win32::testing::callCount;
using zirktest::LogCapture;
using zirktest::messageOf;

// Path of the test trace library, given by the build.
constexpr const char* kLibrary = ZIRK_TEST_TRACE_LIBRARY;
// Suffix of the warning for a name the library does not export: system error 127 and its text.
const std::string kNoExport = ": 127 The specified procedure could not be found.";

// A trace point's name, as the bridge looks it up, and the function that calls it.
struct TracePoint {
    const char* name;
    void (*call)();
};

// Every trace point but logWaitForRenderPose_End, which takes arguments.
const TracePoint kTracePoints[] = {
    {"logInitialise", &logInitialise},
    {"logCheckEyesClosed", &logCheckEyesClosed},
    {"logCheckEyesTracked", &logCheckEyesTracked},
    {"logCheckSoftwareVersions", &logCheckSoftwareVersions},
    {"logGetSoftwareVersions", &logGetSoftwareVersions},
    {"logEnsureEyeTrackingCalibration", &logEnsureEyeTrackingCalibration},
    {"logGetEyeToHeadMatrices", &logGetEyeToHeadMatrices},
    {"logGetEyeToHeadMatrices_End", &logGetEyeToHeadMatrices_End},
    {"logGetGazeConvergence", &logGetGazeConvergence},
    {"logGetGazeConvergence_End", &logGetGazeConvergence_End},
    {"logGetGazeVector", &logGetGazeVector},
    {"logGetGazeVector_End", &logGetGazeVector_End},
    {"logGetGazeVectors", &logGetGazeVectors},
    {"logGetGazeVectors_End", &logGetGazeVectors_End},
    {"logGetHmdPose", &logGetHmdPose},
    {"logGetIOD", &logGetIOD},
    {"logGetIOD_End", &logGetIOD_End},
    {"logGetPoseByIndex", &logGetPoseByIndex},
    {"logGetPoseByIndex_End", &logGetPoseByIndex_End},
    {"logGetProjectionMatricesLH", &logGetProjectionMatricesLH},
    {"logGetProjectionMatricesLH_End", &logGetProjectionMatricesLH_End},
    {"logGetProjectionMatricesRH", &logGetProjectionMatricesRH},
    {"logGetProjectionMatricesRH_End", &logGetProjectionMatricesRH_End},
    {"logGetRawProjectionValues", &logGetRawProjectionValues},
    {"logGetRawProjectionValues_End", &logGetRawProjectionValues_End},
    {"logIsEyeTrackingCalibrated", &logIsEyeTrackingCalibrated},
    {"logIsEyeTrackingCalibrating", &logIsEyeTrackingCalibrating},
    {"logIsEyeTrackingEnabled", &logIsEyeTrackingEnabled},
    {"logIsEyeTrackingReady", &logIsEyeTrackingReady},
    {"logIsHardwareConnected", &logIsHardwareConnected},
    {"logIsHardwareReady", &logIsHardwareReady},
    {"logIsMotionReady", &logIsMotionReady},
    {"logIsPositionReady", &logIsPositionReady},
    {"logManualDriftCorrection3D", &logManualDriftCorrection3D},
    {"logTareOrientationSensor", &logTareOrientationSensor},
    {"logTarePositionSensors", &logTarePositionSensors},
    {"logTriggerOnePointCalibration", &logTriggerOnePointCalibration},
    {"logClientSubmit", &logClientSubmit},
    {"logInternalSubmit", &logInternalSubmit},
    {"logClientFrameIncrement", &logClientFrameIncrement},
    {"logWaitForRenderPose_Start", &logWaitForRenderPose_Start},
};
// The 41 entries here plus logWaitForRenderPose_End make the 42 names, the number of
// GetProcAddress calls the tests expect.
static_assert(std::size(kTracePoints) == 41, "42 trace points, one of them with arguments");

constexpr std::int32_t kWaitResult = 3;
// Set bits spread across the whole width, so a value cut to 32 bits or with its halves swapped
// would not match.
constexpr std::uint64_t kElapsed = 0xFEDC'BA98'7654'3210;  // all 64 bits must arrive

// True when the test library exports the named function.
bool exported(const std::string& name) {
    return std::any_of(std::begin(kTraceLibraryExports), std::end(kTraceLibraryExports),
                       [&](const char* e) { return name == e; });
}

// One call to each of the 42 trace points, in table order, with the one that takes arguments last.
void callEveryTracePoint() {
    for (const auto& point : kTracePoints) point.call();
    logWaitForRenderPose_End(kWaitResult, kElapsed);
}

// What the library must have received from one callEveryTracePoint, in order.
std::vector<std::string> oneRoundReceived() {
    // Points the library does not export are skipped, since the bridge has nothing to call for
    // them. The others are recorded with both numbers 0, and logWaitForRenderPose_End is always
    // expected with its two arguments.
    std::vector<std::string> calls;
    for (const auto& point : kTracePoints)
        if (exported(point.name)) calls.push_back(std::string(point.name) + "(0, 0)");
    calls.push_back("logWaitForRenderPose_End(" + std::to_string(kWaitResult) + ", " + std::to_string(kElapsed) + ")");
    return calls;
}

bool libraryLoaded() {
    // RTLD_NOLOAD only finds a library already in the process and never loads one; dlclose gives
    // back the reference that dlopen added.
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

// The calls the library recorded, as "name(a, b)". Looked up without the stand-ins, so that their call
// counts stay the bridge's own.
std::vector<std::string> received() {
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return {"(library not loaded)"};
    auto calls = reinterpret_cast<TraceLibraryCallsFunction>(::dlsym(handle, "traceLibraryCalls"));
    // The first call, without a buffer, gives the number of records. The 64 spare slots allow for
    // calls made between the two queries, and the second count is capped at the buffer size.
    std::vector<TraceLibraryCall> record(calls(nullptr, 0) + 64);
    record.resize(std::min(calls(record.data(), record.size()), record.size()));
    ::dlclose(handle);
    std::vector<std::string> out;
    for (const auto& c : record)
        out.push_back(std::string(c.name) + "(" + std::to_string(c.a) + ", " + std::to_string(c.b) + ")");
    return out;
}

void setLibraryHook(TraceLibraryHook hook) {
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
    // Fails the test when the bridge has not loaded the library, since only a loaded library has a
    // hook to set.
    ASSERT_NE(handle, nullptr) << "the bridge has not loaded the library";
    reinterpret_cast<TraceLibrarySetHookFunction>(::dlsym(handle, "traceLibrarySetHook"))(hook);
    ::dlclose(handle);
}

bool fromBridge(const std::string& text) {
    // Only lines starting with one of the bridge's three prefixes count.
    for (const char* prefix :
         {"Loaded ZIRK ETW module at ", "Unable to load ZIRK ETW module at ", "Unable to find trace function "})
        if (text.rfind(prefix, 0) == 0) return true;
    return false;
}

std::string shown(LogSeverity level, const std::string& text) {
    // The level as a number, a space, then the text, so that one string comparison checks both.
    return std::to_string(static_cast<int>(level)) + " " + text;
}

class TraceBridgeTest : public ::testing::Test {
protected:
    zirktest::ProgramDataFolder folder;  // first: nothing may read the configuration folder before it
    LogCapture log;
    const zirktest::CountedCalls counting;

    void enableTracing(const std::string& path) const {
        // Turns tracing on and names the library to load; the bridge reads these settings when a
        // trace point runs.
        folder.writeConfig("ALLOW_TRACE_LOGGING=TRUE\nTRACE_DLL_PATH=" + path + "\n");
    }

    // The bridge's lines as "<level> <text>"; the configuration store's own report is left out.
    std::vector<std::string> bridgeLines() const {
        std::vector<std::string> out;
        for (const auto& line : log.lines())
            if (fromBridge(line.text)) out.push_back(shown(line.level, line.text));
        return out;
    }
};

// ---- tracing off -------------------------------------------------------------------------------------------

struct OffCase {
    const char* name;
    bool writeConfig;  // else no configuration file at all
};

void PrintTo(const OffCase& c, std::ostream* os) { *os << c.name; }

class TracingOffTest : public TraceBridgeTest, public ::testing::WithParamInterface<OffCase> {};

TEST_P(TracingOffTest, NoTracePointLoadsOrLogsAnything) {
    // With tracing off, even a configured library path must be left alone.
    if (GetParam().writeConfig)
        folder.writeConfig(std::string("ALLOW_TRACE_LOGGING=FALSE\nTRACE_DLL_PATH=") + kLibrary + "\n");
    callEveryTracePoint();
    callEveryTracePoint();
    // Two full rounds make no load and no look-up, leave nothing loaded in the process, and log no
    // bridge line.
    EXPECT_EQ(callCount("LoadLibraryW"), 0u);
    EXPECT_EQ(callCount("GetProcAddress"), 0u);
    EXPECT_FALSE(libraryLoaded());
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{});
}

// The third argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Configurations, TracingOffTest,
                         ::testing::Values(OffCase{"DefaultConfiguration", false}, OffCase{"OffWithLibraryPath", true}),
                         [](const auto& c) { return std::string(c.param.name); });

// ---- a library exporting some of the names -----------------------------------------------------------------

TEST_F(TraceBridgeTest, LoadsOnceReportsEachMissingExportOnceAndForwardsTheRest) {
    enableTracing(kLibrary);
    // In the first round the bridge loads the library, logs one debug line, warns once for each
    // missing name, and forwards the calls it can resolve.
    callEveryTracePoint();

    std::vector<std::string> expectedLines{
        shown(LogSeverity::Debug, std::string("Loaded ZIRK ETW module at ") + kLibrary)};
    for (const auto& point : kTracePoints)
        if (!exported(point.name))
            expectedLines.push_back(
                shown(LogSeverity::Warning, std::string("Unable to find trace function ") + point.name + kNoExport));
    EXPECT_EQ(bridgeLines(), expectedLines);
    // One load line plus one warning for each of the 42 names the library lacks.
    EXPECT_EQ(expectedLines.size(), 1 + 42 - std::size(kTraceLibraryExports));
    EXPECT_EQ(received(), oneRoundReceived());

    // A second round adds no lines and forwards the same calls again, so the loaded library and
    // every look-up, found or not, are kept.
    callEveryTracePoint();
    EXPECT_EQ(bridgeLines(), expectedLines) << "a missing export is reported once, the library loaded once";
    std::vector<std::string> twice = oneRoundReceived();
    const auto round = oneRoundReceived();
    twice.insert(twice.end(), round.begin(), round.end());
    EXPECT_EQ(received(), twice);
    EXPECT_EQ(callCount("LoadLibraryW"), 1u);
    // 42 look-ups: one per name, missing ones included, none repeated.
    EXPECT_EQ(callCount("GetProcAddress"), 42u) << "each name is looked up once";
}

TEST_F(TraceBridgeTest, LoadsTheDefaultLibraryFromTheConfigurationFolder) {
    // Without TRACE_DLL_PATH, the bridge loads libTracolan.so from the ZIRK folder under the
    // configuration folder, so a copy of the test library is placed there.
    const std::string path = folder.path() + "/ZIRK/libTracolan.so";
    std::filesystem::copy_file(kLibrary, path);
    folder.writeConfig("ALLOW_TRACE_LOGGING=TRUE\n");
    logInitialise();
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{shown(LogSeverity::Debug, "Loaded ZIRK ETW module at " + path)});

    // The copy is loaded separately from kLibrary and keeps its own record, which must hold the
    // single logInitialise call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    TraceLibraryCall call{};
    EXPECT_EQ(reinterpret_cast<TraceLibraryCallsFunction>(::dlsym(handle, "traceLibraryCalls"))(&call, 1), 1u);
    EXPECT_STREQ(call.name, "logInitialise");
    ::dlclose(handle);
}

// ---- wait results ------------------------------------------------------------------------------------------

TEST(CheckWaitResult, ReturnsTheFiveWaitResultsUnchanged) {
    // Results 0 to 4 are accepted and returned unchanged.
    for (std::int32_t result = 0; result <= 4; ++result) EXPECT_EQ(checkWaitResult(result), result);
}

TEST_F(TraceBridgeTest, WaitForRenderPoseEndPassesResultAndElapsed) {
    enableTracing(kLibrary);
    // Elapsed values at the top of the 64-bit range, a different one for each result, check that
    // no bit is lost.
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::string> expected;
    for (std::int32_t result = 0; result <= 4; ++result) {
        logWaitForRenderPose_End(result, big - static_cast<std::uint64_t>(result));
        expected.push_back("logWaitForRenderPose_End(" + std::to_string(result) + ", " +
                           std::to_string(big - static_cast<std::uint64_t>(result)) + ")");
    }
    EXPECT_EQ(received(), expected);
}

struct BadResultCase {
    const char* name;
    bool tracing;
    std::int32_t result;
};

void PrintTo(const BadResultCase& c, std::ostream* os) { *os << c.name; }

class BadWaitResultTest : public TraceBridgeTest, public ::testing::WithParamInterface<BadResultCase> {};

TEST_P(BadWaitResultTest, ThrowsBeforeTheLibraryIsConsulted) {
    const auto& param = GetParam();
    if (param.tracing) enableTracing(kLibrary);
    // A result outside 0 to 4 throws with the value in the message, before any load is attempted.
    EXPECT_EQ(messageOf([&] { logWaitForRenderPose_End(param.result, 1); }),
              "Invalid wait result: " + std::to_string(param.result));
    EXPECT_EQ(callCount("LoadLibraryW"), 0u) << "the result is checked before the module is loaded";

    // A valid call then loads the library when tracing is on. A second bad result must still throw
    // without reaching the library, which holds only the valid call.
    logWaitForRenderPose_End(1, 2);
    EXPECT_EQ(messageOf([&] { logWaitForRenderPose_End(param.result, 1); }),
              "Invalid wait result: " + std::to_string(param.result));
    if (param.tracing)
        EXPECT_EQ(received(), std::vector<std::string>{"logWaitForRenderPose_End(1, 2)"});
    else
        EXPECT_FALSE(libraryLoaded());
}

// Values just outside the range and the int32 extremes, with tracing on and off.
INSTANTIATE_TEST_SUITE_P(
    Results, BadWaitResultTest,
    ::testing::Values(BadResultCase{"FiveTracingOn", true, 5}, BadResultCase{"MinusOneTracingOn", true, -1},
                      BadResultCase{"FiveTracingOff", false, 5}, BadResultCase{"MinusOneTracingOff", false, -1},
                      BadResultCase{"LowestTracingOn", true, std::numeric_limits<std::int32_t>::min()},
                      BadResultCase{"HighestTracingOff", false, std::numeric_limits<std::int32_t>::max()}),
    [](const auto& c) { return std::string(c.param.name); });

// ---- libraries that do not load ----------------------------------------------------------------------------

struct LoadFailureCase {
    const char* name;
    // The configured path, made in the test's own folder where it needs a file.
    std::string (*path)(const zirktest::ProgramDataFolder& folder);
    const char* error;
};

void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }

class LoadFailureTest : public TraceBridgeTest, public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(LoadFailureTest, WarnsOnceAndNeverTriesAgain) {
    // Two full rounds give one load attempt, one warning with the system error text and no
    // look-ups, so the failure is remembered.
    const std::string path = GetParam().path(folder);
    enableTracing(path);
    callEveryTracePoint();
    callEveryTracePoint();
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{shown(LogSeverity::Warning, "Unable to load ZIRK ETW module at " +
                                                                                      path + ": " + GetParam().error)});
    EXPECT_EQ(callCount("LoadLibraryW"), 1u);
    EXPECT_EQ(callCount("GetProcAddress"), 0u);
    // A failed load must not leave the library loaded through any other path or search.
    EXPECT_FALSE(libraryLoaded()) << "nothing was loaded, not even through a search";
}

// System error 126 and its text, expected for every path here that is not a readable library at a
// usable location.
const char* const kModNotFound = "126 The specified module could not be found.";

INSTANTIATE_TEST_SUITE_P(
    Paths, LoadFailureTest,
    ::testing::Values(
        // dlopen would find the library through this path from the current folder: it must not be tried.
        LoadFailureCase{"RelativePathToTheLibrary",
                        [](const zirktest::ProgramDataFolder&) {
                            // Starts with "./" and names the real library relative to the current
                            // folder.
                            return (std::filesystem::path(".") /
                                    std::filesystem::relative(kLibrary, std::filesystem::current_path()))
                                .string();
                        },
                        kModNotFound},
        LoadFailureCase{
            "WindowsPath",
            [](const zirktest::ProgramDataFolder&) { return std::string("C:\\ProgramData\\ZIRK\\Tracolan.dll"); },
            kModNotFound},
        LoadFailureCase{"MissingFile",
                        [](const zirktest::ProgramDataFolder& f) { return f.path() + "/ZIRK/absent.so"; },
                        kModNotFound},
        LoadFailureCase{"NotALibrary",
                        [](const zirktest::ProgramDataFolder& f) {
                            // A text file where a library is expected; loading it fails with
                            // system error 193 and its text.
                            const std::string p = f.path() + "/ZIRK/libTracolan.so";
                            std::ofstream(p) << "not a shared library\n";
                            return p;
                        },
                        "193 %1 is not a valid Win32 application."}),
    [](const auto& c) { return std::string(c.param.name); });

// ---- configuration errors ----------------------------------------------------------------------------------

TEST_F(TraceBridgeTest, ConfigurationErrorPassesOutAndTheNextTracePointTriesAgain) {
    // A value that is not a valid bool makes the configuration read throw, and the error passes
    // out of the trace point itself.
    folder.writeConfig(std::string("ALLOW_TRACE_LOGGING=maybe\nTRACE_DLL_PATH=") + kLibrary + "\n");
    const std::string error = "error getting config value ALLOW_TRACE_LOGGING: invalid bool value maybe";
    EXPECT_EQ(messageOf(logInitialise), error);
    // The second trace point reads the configuration again and throws again; no load was
    // attempted.
    EXPECT_EQ(messageOf(logGetIOD), error) << "the failed load is not remembered";
    EXPECT_EQ(callCount("LoadLibraryW"), 0u);

    enableTracing(kLibrary);
    std::this_thread::sleep_for(150ms);  // past the 100 ms after which the store may read the file again
    // After the wait, expireIfStale lets the store read the rewritten file with tracing on, so the
    // next trace point loads the library once and forwards the call.
    Config::instance().expireIfStale();
    logInitialise();
    EXPECT_EQ(received(), std::vector<std::string>{"logInitialise(0, 0)"});
    EXPECT_EQ(callCount("LoadLibraryW"), 1u);
}

// ---- threads -----------------------------------------------------------------------------------------------

TEST_F(TraceBridgeTest, ThreadsCallingTracePointsAtOnceLoadAndLookUpOnce) {
    enableTracing(kLibrary);
    // Six threads wait on one flag and start together, each making 50 full rounds, so that the
    // first load and look-ups race.
    constexpr int kThreads = 6;
    constexpr int kRounds = 50;

    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            for (int r = 0; r < kRounds; ++r) callEveryTracePoint();
        });
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
    }
    go.notify_all();
    for (auto& thread : threads) thread.join();

    // Despite the race there is exactly one load line, one warning for each missing name, and
    // nothing else.
    const auto lines = bridgeLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         shown(LogSeverity::Debug, std::string("Loaded ZIRK ETW module at ") + kLibrary)),
              1);
    for (const auto& point : kTracePoints) {
        if (exported(point.name)) continue;
        const auto warning =
            shown(LogSeverity::Warning, std::string("Unable to find trace function ") + point.name + kNoExport);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1) << point.name;
    }
    EXPECT_EQ(lines.size(), 1 + 42 - std::size(kTraceLibraryExports));

    // Each forwarded call arrives once per thread and round, 300 times, with nothing extra; the
    // library is loaded once and 42 look-ups are made in all.
    const auto calls = received();
    for (const auto& expected : oneRoundReceived())
        EXPECT_EQ(std::count(calls.begin(), calls.end(), expected), kThreads * kRounds) << expected;
    EXPECT_EQ(calls.size(), oneRoundReceived().size() * kThreads * kRounds);
    EXPECT_EQ(callCount("LoadLibraryW"), 1u);
    EXPECT_EQ(callCount("GetProcAddress"), 42u);
}

// While one thread is inside a trace function, other threads' trace points, including first look-ups, must
// not wait for it: the cache is unlocked before the call.
std::mutex hookMutex;
// Shared between the hook, running on the holder thread, and the test thread; all of it is guarded
// by hookMutex.
std::condition_variable hookChanged;
bool insideTraceFunction = false;
bool released = false;
bool holderGaveUp = false;

void holdInsideClientSubmit(const char* name) {
    // The hook runs for each call the library receives, and only logClientSubmit is held.
    if (std::string(name) != "logClientSubmit") return;
    std::unique_lock<std::mutex> lock(hookMutex);
    // Tells the test that the trace function has been entered, then waits to be released.
    insideTraceFunction = true;
    hookChanged.notify_all();
    // Bounded, so that a bridge calling under its lock fails the test instead of hanging it.
    holderGaveUp = !hookChanged.wait_for(lock, 20s, [] { return released; });
}

TEST_F(TraceBridgeTest, TraceFunctionsRunOutsideTheCacheLock) {
    enableTracing(kLibrary);
    // Loads the library and caches logInitialise before the hook is set, since the hook can only
    // be set in a loaded library.
    logInitialise();
    setLibraryHook(&holdInsideClientSubmit);

    // The holder stays inside logClientSubmit until it is released, and the test waits until it is
    // inside.
    std::thread holder([] { logClientSubmit(); });
    {
        std::unique_lock<std::mutex> lock(hookMutex);
        ASSERT_TRUE(hookChanged.wait_for(lock, 20s, [] { return insideTraceFunction; }));
    }
    // These three calls must return while the holder is still inside. If they waited for it, the
    // holder's wait would time out and set holderGaveUp.
    logInitialise();       // cached
    logGetIOD();           // first look-up, not exported
    logIsHardwareReady();  // first look-up, exported
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        released = true;
    }
    hookChanged.notify_all();
    holder.join();
    // Cleared after the join, so later calls are recorded without waiting.
    setLibraryHook(nullptr);
    EXPECT_FALSE(holderGaveUp) << "other trace points waited for a trace function to return";
    // logGetIOD is absent because the library does not export it. logClientSubmit comes last
    // because the library records a call only after its hook returns.
    EXPECT_EQ(received(), (std::vector<std::string>{"logInitialise(0, 0)", "logInitialise(0, 0)",
                                                    "logIsHardwareReady(0, 0)", "logClientSubmit(0, 0)"}));
}

}  // namespace
