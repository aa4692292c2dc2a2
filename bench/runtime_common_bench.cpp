// Costs of the services every call path touches: a configuration lookup once the file is cached, and
// composing a log line (sent to a sink that drops it, so only the line's own work is measured).

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/LogEntry.h"
#include "RuntimeCommon/LogLine.h"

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

}  // namespace
