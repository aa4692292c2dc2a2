// The headset's record reads on a live headset, against the bare copy each is built on:
//   BM_GazeRecordCopy, BM_PoseRecordCopy   memcpy of one record (1440, 784 bytes) out of the stream's
//                                          mapping into a local record;
//   BM_GetGazeVectors                      both eyes: one record read per eye;
//   BM_GetHmdPose
//   BM_Api_GetGazeVectors                  the same read through the C interface (zirk_Headset_getGazeVectors):
//                                          what its handle guard adds to the direct call;
//   BM_Paired_*                            a batch of copies and a batch of calls in turn, each batch timed,
//                                          so that the machine's changing load weighs on both alike;
//   BM_Paired_ApiGetGazeVectors            the same with a batch of direct calls and a batch of C calls;
//   BM_Step_*                              pieces of the read path (readRecord, isInitialised,
//                                          isRegistered, the read gate's pass), to show where a call's time
//                                          goes.
// Every benchmark uses one headset, made through the C interface for gaze, orientation and position against
// an in-process fake service, with its heartbeat running; the direct calls go to the same object. The first
// benchmark that needs it makes it and waits until its streams are mapped; main takes it down (headset
// before the service) after the last benchmark.
//
//   build/<folder>/bench/bench_headset_reads --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Goal: each call at most 3x the bare copy of its record (GetGazeVectors reads the record twice); the last
// line gives GetGazeVectors / bare copy. Use a RelWithDebInfo build.

#include "api/ZirkApi.h"

#include "RuntimeCommon/LogEntry.h"
#include "RuntimeCommon/SharedMemory.h"
#include "RuntimeCommon/ZmqSocket.h"
#include "doubles/FakeRuntimeService.h"
#include "headset/ReadGate.h"
#include "headset/ZKLHeadset.h"
#include "support/TempFolder.h"

#include "BenchSummary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchsummary::median;
using benchsummary::SummaryReporter;

using Clock = std::chrono::steady_clock;

constexpr EZKL_DataType kMappedTypes[] = {EZKL_DataType::HeadsetState, EZKL_DataType::Orientation,
                                          EZKL_DataType::Position, EZKL_DataType::Gaze};

// The fake service, a headset pointed at it, and read-only views of our own of the streams the headset
// reads: the bare copies read the very bytes the headset reads.
class LiveHeadset {
public:
    // Made on first use; null (and the benchmark skipped) when the headset could not be brought up.
    static LiveHeadset* get(benchmark::State& state) {
        if (!instance_ && error_.empty()) {
            try {
                instance_.reset(new LiveHeadset());
            } catch (const std::exception& e) {
                error_ = e.what();
            }
        }
        if (!instance_) state.SkipWithError(error_.c_str());
        return instance_.get();
    }
    static void release() { instance_.reset(); }

    Zirk::ZKLHeadset& headset() { return *headset_; }
    Zirk_Headset* handle() { return handle_.value; }
    const std::uint8_t* view(EZKL_DataType type) { return views_.at(type).Data(); }

private:
    LiveHeadset() {
        folder_.writeConfig("RUNTIME_IPC_PORT=" + std::to_string(fake_.port()) + "\nAUTOSTART_SERVICE=FALSE\n");
        zmqContext();  // the client's context outlives the fake's, as in the headset tests
        const Zirk_ErrorCode made = zirk_createHeadset(
            Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position,
            &handle_.value);
        if (made != Zirk_ErrorCode_None) throw std::runtime_error("zirk_createHeadset failed");
        // A handle is the address of its headset object.
        headset_ = static_cast<Zirk::ZKLHeadset*>(reinterpret_cast<Zirk::IZKLHeadset*>(handle_.value));
        // A first exchange can miss its deadline on a loaded machine; the heartbeat's forced sync (every
        // five seconds) then maps what Initialise could not.
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (!allMapped()) {
            if (Clock::now() > giveUp) throw std::runtime_error("the headset's streams were never mapped");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (EZKL_DataType type : kMappedTypes)
            views_.emplace(type, Zirk::ConstSharedMemory::OpenReadOnly(headset_->mappedName(type),
                                                                       Zirk::GetStorageSize(type, Zirk::kProtocolVersion)));
        Zirk_GazeVector left;
        Zirk_GazeVector right;
        Zirk_Pose pose;
        if (headset_->GetGazeVectors(&left, &right) != EZKL_ErrorCode::None ||
            headset_->GetHmdPose(&pose) != EZKL_ErrorCode::None)
            throw std::runtime_error("the live headset's reads fail");
    }

    bool allMapped() {
        for (EZKL_DataType type : kMappedTypes)
            if (!headset_->isRegistered(type) || headset_->mappedName(type).empty()) return false;
        return true;
    }

    static std::unique_ptr<LiveHeadset> instance_;
    static std::string error_;

    struct OwnedHandle {
        ~OwnedHandle() {
            if (value != nullptr) zirk_Headset_destroy(value);
        }
        Zirk_Headset* value = nullptr;
    };

    // Taken down from the bottom up: views, headset, service, configuration folder.
    zirktest::ProgramDataFolder folder_;
    zirktest::FakeRuntimeService fake_;
    OwnedHandle handle_;
    Zirk::ZKLHeadset* headset_ = nullptr;
    std::map<EZKL_DataType, Zirk::ConstSharedMemory> views_;
};

std::unique_ptr<LiveHeadset> LiveHeadset::instance_;
std::string LiveHeadset::error_;

// One bare copy: the source pointer is laundered so the copy cannot be hoisted, and the record escapes.
template <class Record>
void bareCopy(const std::uint8_t* source, Record& record) {
    benchmark::DoNotOptimize(source);
    std::memcpy(&record, source, sizeof record);
    benchmark::DoNotOptimize(record);
    benchmark::ClobberMemory();
}

// The reads under test; false when a call did not succeed.
bool gazeVectors(Zirk::ZKLHeadset& headset) {
    Zirk_GazeVector left;
    Zirk_GazeVector right;
    const EZKL_ErrorCode result = headset.GetGazeVectors(&left, &right);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
    return result == EZKL_ErrorCode::None;
}

bool hmdPose(Zirk::ZKLHeadset& headset) {
    Zirk_Pose pose;
    const EZKL_ErrorCode result = headset.GetHmdPose(&pose);
    benchmark::DoNotOptimize(pose);
    return result == EZKL_ErrorCode::None;
}

bool apiGazeVectors(Zirk_Headset* handle) {
    Zirk_GazeVector left;
    Zirk_GazeVector right;
    const Zirk_ErrorCode result = zirk_Headset_getGazeVectors(handle, &left, &right);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
    return result == Zirk_ErrorCode_None;
}

template <class Record>
void copyBenchmark(benchmark::State& state, EZKL_DataType type) {
    LiveHeadset* live = LiveHeadset::get(state);
    if (live == nullptr) return;
    const std::uint8_t* source = live->view(type);
    Record record;
    for (auto _ : state) bareCopy(source, record);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof record));
}

template <class Call>
void callBenchmark(benchmark::State& state, Call call) {
    LiveHeadset* live = LiveHeadset::get(state);
    if (live == nullptr) return;
    bool ok = true;
    for (auto _ : state) ok &= call(live->headset());
    if (!ok) state.SkipWithError("a read failed");
}

void BM_GazeRecordCopy(benchmark::State& state) { copyBenchmark<SZKL_GazeRecord>(state, EZKL_DataType::Gaze); }
void BM_PoseRecordCopy(benchmark::State& state) { copyBenchmark<SZKL_PoseRecord>(state, EZKL_DataType::Position); }
void BM_GetGazeVectors(benchmark::State& state) { callBenchmark(state, gazeVectors); }
void BM_GetHmdPose(benchmark::State& state) { callBenchmark(state, hmdPose); }

void BM_Api_GetGazeVectors(benchmark::State& state) {
    LiveHeadset* live = LiveHeadset::get(state);
    if (live == nullptr) return;
    Zirk_Headset* handle = live->handle();
    bool ok = true;
    for (auto _ : state) ok &= apiGazeVectors(handle);
    if (!ok) state.SkipWithError("a read failed");
}

// Each iteration times a batch of copies, then a batch of calls; the counters are the mean times per copy
// and per call, and the median over the iterations of the batch ratio.
template <class Record, class Call>
void pairedBenchmark(benchmark::State& state, EZKL_DataType type, Call call) {
    constexpr int kBatch = 200;
    LiveHeadset* live = LiveHeadset::get(state);
    if (live == nullptr) return;
    const std::uint8_t* source = live->view(type);
    Record record;
    Zirk::ZKLHeadset& headset = live->headset();
    std::vector<double> ratios;
    double copyNs = 0;
    double callNs = 0;
    bool ok = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) bareCopy(source, record);
        const auto copied = Clock::now();
        for (int i = 0; i < kBatch; ++i) ok &= call(headset);
        const auto called = Clock::now();
        const double copyBatch = std::chrono::duration<double, std::nano>(copied - start).count();
        const double callBatch = std::chrono::duration<double, std::nano>(called - copied).count();
        copyNs += copyBatch;
        callNs += callBatch;
        if (copyBatch > 0) ratios.push_back(callBatch / copyBatch);
    }
    if (!ok) return state.SkipWithError("a read failed");
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["copy_ns"] = copyNs / calls;
    state.counters["call_ns"] = callNs / calls;
    state.counters["ratio"] = median(ratios);
}

void BM_Paired_GetGazeVectors(benchmark::State& state) {
    pairedBenchmark<SZKL_GazeRecord>(state, EZKL_DataType::Gaze, gazeVectors);
}
void BM_Paired_GetHmdPose(benchmark::State& state) {
    pairedBenchmark<SZKL_PoseRecord>(state, EZKL_DataType::Position, hmdPose);
}

// Each iteration times a batch of direct calls, then a batch of the same calls through the C interface;
// the counters are the mean times per call and the median over the iterations of the batch difference per
// call, the C interface's own cost.
void BM_Paired_ApiGetGazeVectors(benchmark::State& state) {
    constexpr int kBatch = 200;
    LiveHeadset* live = LiveHeadset::get(state);
    if (live == nullptr) return;
    Zirk::ZKLHeadset& headset = live->headset();
    Zirk_Headset* handle = live->handle();
    std::vector<double> added;
    double directNs = 0;
    double apiNs = 0;
    bool ok = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) ok &= gazeVectors(headset);
        const auto direct = Clock::now();
        for (int i = 0; i < kBatch; ++i) ok &= apiGazeVectors(handle);
        const auto viaApi = Clock::now();
        const double directBatch = std::chrono::duration<double, std::nano>(direct - start).count();
        const double apiBatch = std::chrono::duration<double, std::nano>(viaApi - direct).count();
        directNs += directBatch;
        apiNs += apiBatch;
        added.push_back((apiBatch - directBatch) / kBatch);
    }
    if (!ok) return state.SkipWithError("a read failed");
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["direct_ns"] = directNs / calls;
    state.counters["api_ns"] = apiNs / calls;
    state.counters["added_ns"] = median(added);
}

// The read path's pieces, each on its own.
template <class Record>
void BM_Step_ReadRecord(benchmark::State& state) {
    LiveHeadset* live = LiveHeadset::get(state);
    if (live == nullptr) return;
    Record record;
    for (auto _ : state) {
        live->headset().readRecord(record, false);
        benchmark::DoNotOptimize(record);
    }
    if (record.error != 0) state.SkipWithError("readRecord failed");
}

void BM_Step_IsInitialised(benchmark::State& state) {
    LiveHeadset* live = LiveHeadset::get(state);
    if (live == nullptr) return;
    for (auto _ : state) benchmark::DoNotOptimize(live->headset().isInitialised());
}

void BM_Step_IsRegistered(benchmark::State& state) {
    LiveHeadset* live = LiveHeadset::get(state);
    if (live == nullptr) return;
    for (auto _ : state) benchmark::DoNotOptimize(live->headset().isRegistered(EZKL_DataType::Gaze));
}

void BM_Step_ReadPass(benchmark::State& state) {
    for (auto _ : state) {
        const Zirk::ReadGate::Pass pass;
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_GazeRecordCopy);
BENCHMARK(BM_GetGazeVectors);
BENCHMARK(BM_PoseRecordCopy);
BENCHMARK(BM_GetHmdPose);
BENCHMARK(BM_Api_GetGazeVectors);
BENCHMARK(BM_Paired_GetGazeVectors);
BENCHMARK(BM_Paired_GetHmdPose);
BENCHMARK(BM_Paired_ApiGetGazeVectors);
BENCHMARK_TEMPLATE(BM_Step_ReadRecord, SZKL_GazeRecord)->Name("BM_Step_ReadRecord_Gaze");
BENCHMARK_TEMPLATE(BM_Step_ReadRecord, SZKL_PoseRecord)->Name("BM_Step_ReadRecord_Pose");
BENCHMARK(BM_Step_IsInitialised);
BENCHMARK(BM_Step_IsRegistered);
BENCHMARK(BM_Step_ReadPass);

constexpr double kGoalRatio = 3.0;

void printRatio(const SummaryReporter& reporter, const char* call, const char* copy, const char* paired) {
    const double callNs = reporter.ns(call);
    const double copyNs = reporter.ns(copy);
    if (callNs > 0 && copyNs > 0) {
        const double ratio = callNs / copyNs;
        std::printf("%-20s %9.1f ns   %-20s %7.1f ns   ratio %5.2fx  %s\n", call, callNs, copy, copyNs, ratio,
                    ratio <= kGoalRatio ? "meets the goal" : "MISSES the goal");
    }
    const double pairedRatio = reporter.counter(paired, "ratio");
    if (pairedRatio > 0)
        std::printf("%-20s %9.1f ns   %-20s %7.1f ns   ratio %5.2fx  (paired batches)\n", call,
                    reporter.counter(paired, "call_ns"), copy, reporter.counter(paired, "copy_ns"), pairedRatio);
}

void printApiCost(const SummaryReporter& reporter) {
    const double apiNs = reporter.ns("BM_Api_GetGazeVectors");
    const double directNs = reporter.ns("BM_GetGazeVectors");
    if (apiNs > 0 && directNs > 0)
        std::printf("%-28s %9.1f ns   %-20s %7.1f ns   the C interface adds %5.1f ns\n", "zirk_Headset_getGazeVectors",
                    apiNs, "GetGazeVectors", directNs, apiNs - directNs);
    const double added = reporter.counter("BM_Paired_ApiGetGazeVectors", "added_ns");
    if (reporter.counter("BM_Paired_ApiGetGazeVectors", "api_ns") > 0)
        std::printf("%-28s %9.1f ns   %-20s %7.1f ns   the C interface adds %5.1f ns  (paired batches)\n",
                    "zirk_Headset_getGazeVectors", reporter.counter("BM_Paired_ApiGetGazeVectors", "api_ns"),
                    "GetGazeVectors", reporter.counter("BM_Paired_ApiGetGazeVectors", "direct_ns"), added);
}

}  // namespace

int main(int argc, char** argv) {
    setLogSink([](LogSeverity, const std::string&) {});  // the headset's own log lines are not measured

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    LiveHeadset::release();

    std::printf("\n");
    printRatio(reporter, "BM_GetGazeVectors", "BM_GazeRecordCopy", "BM_Paired_GetGazeVectors");
    printRatio(reporter, "BM_GetHmdPose", "BM_PoseRecordCopy", "BM_Paired_GetHmdPose");
    printApiCost(reporter);
    std::printf("goal: each call at most %.0fx the bare copy of its record (GetGazeVectors reads the record twice)\n",
                kGoalRatio);
    const double gazeNs = reporter.ns("BM_GetGazeVectors");
    const double copyNs = reporter.ns("BM_GazeRecordCopy");
    if (gazeNs > 0 && copyNs > 0)
        std::printf("GetGazeVectors / bare copy of the gaze record: %.2fx (%.1f ns / %.1f ns), goal at most %.0fx\n",
                    gazeNs / copyNs, gazeNs, copyNs, kGoalRatio);
    return 0;
}
