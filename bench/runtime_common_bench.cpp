// Costs of the services every call path touches: a configuration lookup once the file is cached,
// composing a log line (sent to a sink that drops it, so only the line's own work is measured), and a
// stand-in call (SetEvent on a private event) with no test control armed, and with one armed (a failure
// pending for another call), where every stand-in call looks the controls up under their lock.

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/LogEntry.h"
#include "RuntimeCommon/LogLine.h"
#include "platform/Events.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"

#include <benchmark/benchmark.h>

namespace {

void dropLine(LogSeverity, const std::string&) {}

void BM_ConfigIntLookup(benchmark::State& state) {
    setLogSink(&dropLine);
    benchmark::DoNotOptimize(getConfigInt("RUNTIME_IPC_PORT"));  // first lookup loads the file
    for (auto _ : state) benchmark::DoNotOptimize(getConfigInt("RUNTIME_IPC_PORT"));
    setLogSink(nullptr);
}
BENCHMARK(BM_ConfigIntLookup);

void BM_LogLineCompose(benchmark::State& state) {
    setLogSink(&dropLine);
    int value = 0;
    for (auto _ : state) {
        LogLine(LogSeverity::Debug, "Registered data type ") << EZKL_DataType::Gaze << " for " << &value << ": "
                                                              << ++value;
    }
    setLogSink(nullptr);
}
BENCHMARK(BM_LogLineCompose);

void setEvents(benchmark::State& state) {
    const win32::HANDLE event = win32::CreateEventW(nullptr, 0, 0, nullptr);
    if (event == nullptr) return state.SkipWithError("CreateEventW failed");
    bool ok = true;
    for (auto _ : state) ok &= win32::SetEvent(event) != 0;
    win32::CloseHandle(event);
    if (!ok) state.SkipWithError("SetEvent failed");
}

void BM_StandInCall_Unarmed(benchmark::State& state) { setEvents(state); }
BENCHMARK(BM_StandInCall_Unarmed);

void BM_StandInCall_Armed(benchmark::State& state) {
    win32::testing::failNextCalls("NoSuchCall", 1, 1);
    setEvents(state);
    win32::testing::clearInjectedFailures();
}
BENCHMARK(BM_StandInCall_Armed);

}  // namespace
