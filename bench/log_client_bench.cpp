// Cost of one Debug line through the real log client, console echo off, in three situations:
//   BM_DebugLine_Collector             a collector is running and reads every frame;
//   BM_DebugLine_NoCollector_Accepting no collector, and the push socket's queue still has room: a fixed
//                                      batch of 400 lines into an emptied queue;
//   BM_DebugLine_NoCollector_Full      no collector and the queue is full: every send fails at once, and
//                                      the failure travels as an exception that the log entry swallows.
// The client is made once per process and stays connected to one port, so the cases share it: each case
// first brings the collector on that port up or down and empties or fills the queue as it needs (outside
// the timing), so they can run in any order or alone.
//
//   build/<folder>/bench/bench_log_client                    all three (use a RelWithDebInfo build)
//   build/<folder>/bench/bench_log_client --benchmark_filter=Full --benchmark_repetitions=5
//
// "delivered" is the share of the timed lines that reached the collector.

#include "RuntimeCommon/LogLine.h"
#include "doubles/FakeLogCollector.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zirktest::FakeLogCollector;

const std::string kLine = "Registered data type EZKL_DataType::Gaze for 0x7f3a";
// The queue takes 1000 frames, but the socket learns what its I/O thread has taken only every 500 frames,
// so after heavy traffic as few as about 500 may fit.
constexpr int kAcceptingBatch = 400;
constexpr int kFillLines = 3000;      // more than the queue holds

class LogBench {
public:
    static LogBench& instance() {
        static LogBench bench;  // its folder is removed at exit
        return bench;
    }

    // Brings the collector up (if it is down) and waits until everything queued has reached it; returns
    // how many of the benchmark's lines arrived since the last call.
    long collectAll() {
        if (!collector_) collector_ = std::make_unique<FakeLogCollector>(port_);
        const std::string marker = "drained " + std::to_string(++drains_);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!collector_->waitForMessage(marker, 100ms)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the log client never reached the collector");
            LogLine(LogSeverity::Debug, marker);  // lost while the queue is full; then sent again
        }
        long lines = 0;
        for (const auto& frame : collector_->frames())
            if (zirktest::logMessageOf(frame) == kLine) ++lines;
        collector_->clearFrames();
        return lines;
    }

    // No collector, and a queue that is empty (fill = false) or full.
    void withoutCollector(bool fill) {
        if (!fill || collector_) collectAll();
        if (collector_) {
            collector_.reset();
            // Lines sent before the client has seen the connection close are lost in the dead connection
            // rather than queued; give its I/O thread time to notice.
            std::this_thread::sleep_for(200ms);
        }
        if (fill)
            for (int i = 0; i < kFillLines; ++i) LogLine(LogSeverity::Debug, "filling the queue");
    }

    ~LogBench() {
        collector_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    LogBench() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/zirk-log-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        ::setenv("PROGRAMDATA", folder_.c_str(), 1);
        std::filesystem::create_directories(folder_ + "/ZIRK");
        collector_ = std::make_unique<FakeLogCollector>();
        port_ = collector_->port();
        std::ofstream(folder_ + "/ZIRK/ZirkVR.config") << "LOG_SEND_PORT=" << port_ << "\nLOG_WRITE_TO_STDOUT=FALSE\n";
        collectAll();
    }

    std::string folder_;
    std::unique_ptr<FakeLogCollector> collector_;
    int port_ = 0;
    int drains_ = 0;
};

void logLines(benchmark::State& state) {
    for (auto _ : state) LogLine(LogSeverity::Debug, kLine);
}

void reportDelivered(benchmark::State& state, long delivered) {
    state.counters["delivered"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
}

void BM_DebugLine_Collector(benchmark::State& state) {
    auto& bench = LogBench::instance();
    bench.collectAll();
    logLines(state);
    reportDelivered(state, bench.collectAll());
}
BENCHMARK(BM_DebugLine_Collector);

void BM_DebugLine_NoCollector_Accepting(benchmark::State& state) {
    auto& bench = LogBench::instance();
    bench.withoutCollector(false);
    logLines(state);
    reportDelivered(state, bench.collectAll());  // the queued lines arrive once a collector is back
}
// Only a fixed batch fits before the queue is full.
BENCHMARK(BM_DebugLine_NoCollector_Accepting)->Iterations(kAcceptingBatch);

void BM_DebugLine_NoCollector_Full(benchmark::State& state) {
    auto& bench = LogBench::instance();
    bench.withoutCollector(true);
    logLines(state);
    reportDelivered(state, bench.collectAll());
}
BENCHMARK(BM_DebugLine_NoCollector_Full);

}  // namespace
