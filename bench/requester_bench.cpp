// One request/reply round trip on loopback through Zirk::RemoteRequester, against the same exchange on a
// bare libzmq REQ socket (and on ZmqReqSocket, the requester's own socket, used on the caller's thread),
// each against an echoing peer. What the requester adds over the bare exchange is its queue and two thread
// hand-offs (caller -> messaging thread -> caller). Each benchmark reports the mean time per round trip and,
// as counters, the median and 99th percentile of single trips; the ratios are printed at the end.
//
//   build/<folder>/bench/bench_requester --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//
// Goal: the requester's round trip at most 1.2x the bare one. Use a RelWithDebInfo build.

#include "RuntimeCommon/LogEntry.h"
#include "RuntimeCommon/RemoteRequester.h"
#include "RuntimeCommon/ZmqSocket.h"
#include "doubles/FakeReplyPeer.h"

#include "BenchSummary.h"

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using benchsummary::SummaryReporter;
using Clock = std::chrono::steady_clock;

const std::string kPayload(48, 'q');  // about the size of a serialised command
constexpr std::int64_t kTimeoutMs = 1000;

// PROGRAMDATA points at a private folder whose configuration file names the peer's port.
class ConfigFolder {
public:
    explicit ConfigFolder(int port) {
        std::string pattern = (std::filesystem::temp_directory_path() / "zirk-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        std::filesystem::create_directories(path_ / "ZIRK");
        std::ofstream(path_ / "ZIRK" / "ZirkVR.config") << "BENCH_PORT=" << port << "\n";
        ::setenv("PROGRAMDATA", path_.c_str(), 1);
    }
    ~ConfigFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    std::filesystem::path path_;
};

zirktest::FakeReplyPeer& peer() {
    static zirktest::FakeReplyPeer echo(zirktest::PeerAction::echo());
    return echo;
}

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// Runs `exchange` once per iteration, timing each trip: a busy machine delays a few wake-ups by far more
// than a trip takes, which moves the mean but hardly the median.
template <class Exchange>
void measureTrips(benchmark::State& state, Exchange exchange) {
    if (!exchange()) return state.SkipWithError("no reply from the peer");  // connects; not measured
    std::vector<double> tripsUs;
    tripsUs.reserve(100000);
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!exchange()) return state.SkipWithError("a request got no reply");
        tripsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p50_us"] = percentile(tripsUs, 0.5);
    state.counters["p99_us"] = percentile(tripsUs, 0.99);
}


// A bare REQ socket on a context of its own, as a program without our library would use it.
class BareReq {
public:
    BareReq() : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_REQ)) {
        const int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_connect(socket_, peer().endpoint().c_str());
    }
    ~BareReq() {
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    BareReq(const BareReq&) = delete;
    BareReq& operator=(const BareReq&) = delete;

    bool exchange() {
        return zmq_send(socket_, kPayload.data(), kPayload.size(), 0) >= 0 &&
               zmq_recv(socket_, buffer_, sizeof buffer_, 0) >= 0;
    }

private:
    void* context_;
    void* socket_;
    char buffer_[256];
};

void BM_BareZmqReq(benchmark::State& state) {
    BareReq bare;
    measureTrips(state, [&] { return bare.exchange(); });
}

void BM_ZmqReqSocket(benchmark::State& state) {
    ZmqReqSocket socket(peer().endpoint());
    const auto payload = Span<char>(kPayload).as<unsigned char>();
    measureTrips(state, [&] {
        const Util::Optional<ByteSpan> reply = socket.request(payload, kTimeoutMs);
        if (!reply) return false;
        std::string copy(reinterpret_cast<const char*>(reply->data()), reply->size());  // as the requester does
        benchmark::DoNotOptimize(copy.data());
        return true;
    });
}

void BM_RemoteRequester(benchmark::State& state) {
    Zirk::RemoteRequester requester("Bench", "BENCH_PORT");
    measureTrips(state, [&] {
        const Util::Optional<std::string> reply = requester.SendRequest(kPayload, kTimeoutMs).get();
        if (!reply) return false;
        benchmark::DoNotOptimize(reply->data());
        return true;
    });
}

// Both exchanges in turn, each timed on its own: the machine's load, which comes and goes, then weighs on
// both alike, so this ratio is steadier than one of two benchmarks run one after the other.
void BM_Paired(benchmark::State& state) {
    BareReq bare;
    Zirk::RemoteRequester requester("Paired", "BENCH_PORT");
    const auto queued = [&] { return static_cast<bool>(requester.SendRequest(kPayload, kTimeoutMs).get()); };
    if (!bare.exchange() || !queued()) return state.SkipWithError("no reply from the peer");
    std::vector<double> bareUs;
    std::vector<double> queuedUs;
    bareUs.reserve(50000);
    queuedUs.reserve(50000);
    for (auto _ : state) {
        auto start = Clock::now();
        if (!bare.exchange()) return state.SkipWithError("a bare request failed");
        auto end = Clock::now();
        bareUs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        start = end;
        if (!queued()) return state.SkipWithError("a queued request got no reply");
        queuedUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double bareSum = 0;
    double queuedSum = 0;
    for (double t : bareUs) bareSum += t;
    for (double t : queuedUs) queuedSum += t;
    state.counters["ratio_mean"] = bareSum > 0 ? queuedSum / bareSum : 0;
    const double bareP50 = percentile(bareUs, 0.5);
    const double queuedP50 = percentile(queuedUs, 0.5);
    state.counters["bare_p50_us"] = bareP50;
    state.counters["queued_p50_us"] = queuedP50;
    state.counters["ratio_p50"] = bareP50 > 0 ? queuedP50 / bareP50 : 0;
}

// The other threads do the work: wall time is the measure.
BENCHMARK(BM_BareZmqReq)->UseRealTime();
BENCHMARK(BM_ZmqReqSocket)->UseRealTime();
BENCHMARK(BM_RemoteRequester)->UseRealTime();
BENCHMARK(BM_Paired)->UseRealTime();

constexpr double kGoalRatio = 1.2;

const char* verdict(double ratio) { return ratio <= kGoalRatio ? "meets the goal" : "MISSES the goal"; }

}  // namespace

int main(int argc, char** argv) {
    ConfigFolder folder(peer().port());
    setLogSink([](LogSeverity, const std::string&) {});  // connection lines are not what is measured

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Medians over the runs (one per repetition) of each run's mean trip and median trip.
    const char* names[] = {"BM_BareZmqReq", "BM_ZmqReqSocket", "BM_RemoteRequester"};
    const double bareMeanNs = reporter.ns(names[0]);
    const double bareP50Us = reporter.counter(names[0], "p50_us");
    if (bareMeanNs > 0 && bareP50Us > 0) {
        std::printf("\n%-20s %12s %8s %12s %8s\n", "round trip", "mean (us)", "ratio", "median (us)", "ratio");
        for (const char* name : names) {
            const double meanNs = reporter.ns(name);
            const double p50Us = reporter.counter(name, "p50_us");
            if (meanNs > 0)
                std::printf("%-20s %12.1f %7.2fx %12.1f %7.2fx\n", name, meanNs / 1000, meanNs / bareMeanNs, p50Us,
                            p50Us / bareP50Us);
        }
    }
    const double pairedMean = reporter.counter("BM_Paired", "ratio_mean");
    const double pairedP50 = reporter.counter("BM_Paired", "ratio_p50");
    if (pairedMean > 0)
        std::printf("BM_Paired            bare %.1f us, queued %.1f us (medians)\n",
                    reporter.counter("BM_Paired", "bare_p50_us"), reporter.counter("BM_Paired", "queued_p50_us"));
    std::printf("\nRemoteRequester round trip / bare REQ/REP round trip (goal: at most %.2fx)\n", kGoalRatio);
    if (bareMeanNs > 0 && reporter.ns(names[2]) > 0) {
        const double ratio = reporter.ns(names[2]) / bareMeanNs;
        std::printf("  separate benchmarks, mean trips    %5.2fx  %s\n", ratio, verdict(ratio));
    }
    if (pairedMean > 0) {
        std::printf("  paired trips, mean                 %5.2fx  %s\n", pairedMean, verdict(pairedMean));
        std::printf("  paired trips, median               %5.2fx  %s\n", pairedP50, verdict(pairedP50));
    }
    std::printf("(the paired figures weigh the machine's changing load on both alike: trust them over the first)\n");
    return 0;
}
