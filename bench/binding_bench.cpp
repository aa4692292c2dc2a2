// What the Python binding adds to a C call, measured in one run of one program:
//   (a) BM_a_Ulum_GetGazeVectors   ulum.Headset_getGazeVectors(headset, left, right) on a live headset;
//   (b) BM_b_C_GetGazeVectors      zirk_Headset_getGazeVectors(handle, &left, &right) from C++ on that same
//                                  headset (the handle is read out of the ulum object);
//   (c) BM_c_Bench_Noop            bench_calls.noop(handle, record, record): a do-nothing function of the
//                                  same shape (three bound objects by reference in, a new bound object
//                                  out) in a module of the benchmark's own: the binding library's bare call
//                                  path.
// (a) and (c) are called the way the interpreter calls a callable, PyObject_Vectorcall on arguments made
// beforehand, one call per benchmark iteration; every call's result must be 0.
//   BM_Paired                      a batch of (a), a batch of (b) and a batch of (c) in turn, each timed, so
//                                  that the machine's changing load weighs on all three alike; the counters
//                                  are the mean times per call and the median over the iterations of the
//                                  batch ratio ((a)-(b))/(c).
//   BM_PythonLoop_*                (a) and (c) called from Python code, `for _ in range(n): f(a, b, c)`, and
//                                  that loop without the call; counter ns_per_call.
// The program embeds the system python3 and links the shared zirk library that the ulum module loads, so
// the process holds one copy of the library's state: the C call in (b) accepts the handle made through
// ulum only because of that. The headset is initialised for gaze against the fake runtime service, run as
// a child program by bench/python/live_headset.py, and nothing is measured before its gaze reads succeed.
//
//   build/<folder>/bench/bench_binding --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Goal: (a)-(b), what the binding adds to the C call, at most 1.5x (c). The summary at the end gives the
// figures of each way of measuring; BM_Paired decides, as the one that sees all three calls under the same
// load of the machine. Use a RelWithDebInfo build.

#include "api/ZirkApi.h"
#include "ulum/Bindings.h"

#include "BenchSummary.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using benchsummary::median;
using benchsummary::SummaryReporter;

using Clock = std::chrono::steady_clock;

constexpr double kGoalRatio = 1.5;

const char* const kLoops = R"(
def calls(f, a, b, c, n):
    for _ in range(n):
        f(a, b, c)

def empty(f, a, b, c, n):
    for _ in range(n):
        pass
)";

int codeOf(const py::object& result) { return py::int_(result).cast<int>(); }

// A callable and the three arguments it is measured with.
struct Call {
    py::object function;
    std::array<py::object, 3> args;
    std::array<PyObject*, 3> argPtrs{};

    void set(py::object f, py::object a, py::object b, py::object c) {
        function = std::move(f);
        args = {std::move(a), std::move(b), std::move(c)};
        for (std::size_t i = 0; i < args.size(); ++i) argPtrs[i] = args[i].ptr();
    }
    py::object operator()() const { return function(args[0], args[1], args[2]); }
};

// The live headset (made by live_headset.py: a headset made through ulum, initialised for gaze against the
// fake service running as a child program), the calls and the Python loops. Made once by main while the
// interpreter runs.
class Live {
public:
    Live() {
        py::module_ sys = py::module_::import("sys");
        sys.attr("dont_write_bytecode") = true;  // no cache folders in the source tree
        py::list path = sys.attr("path");
        for (const char* folder :
             {ZIRK_BENCH_SERVICE_SCRIPT_DIR, ZIRK_BENCH_SCRIPT_DIR, ZIRK_BENCH_CALLS_DIR, ZIRK_BENCH_ULUM_DIR})
            path.insert(0, folder);
        py::module_ ulumModule = py::module_::import("ulum");
        py::module_ callsModule = py::module_::import("bench_calls");
        liveHeadset_ = py::module_::import("live_headset").attr("LiveHeadset")(ZIRK_BENCH_SERVICE);
        try {
            prepare(ulumModule, callsModule);
        } catch (...) {
            close();
            throw;
        }
    }

    ~Live() { close(); }

    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

    Zirk_Headset* handle() const { return handle_; }
    const Call& ulum() const { return ulum_; }
    const Call& noop() const { return noop_; }
    PyObject* loop() const { return loop_.ptr(); }
    PyObject* emptyLoop() const { return emptyLoop_.ptr(); }

private:
    void prepare(const py::module_& ulumModule, const py::module_& callsModule) {
        py::object headset = liveHeadset_.attr("headset");
        try {
            handle_ = headset.cast<ZirkPython::Obj<Zirk_Headset*>&>().val;
        } catch (const py::cast_error&) {
            throw std::runtime_error("this program does not see the ulum module's classes (built with another "
                                     "compiler or binding library?)");
        }
        ulum_.set(ulumModule.attr("Headset_getGazeVectors"), headset, ulumModule.attr("GazeVector")(),
                  ulumModule.attr("GazeVector")());
        if (codeOf(ulum_()) != 0) throw std::runtime_error("ulum.Headset_getGazeVectors did not return 0");
        Zirk_GazeVector left;
        Zirk_GazeVector right;
        if (zirk_Headset_getGazeVectors(handle_, &left, &right) != Zirk_ErrorCode_None)
            throw std::runtime_error("the C call refuses the headset made through ulum (two copies of the library?)");

        noop_.set(callsModule.attr("noop"), callsModule.attr("Handle")(), callsModule.attr("Record")(),
                  callsModule.attr("Record")());
        if (codeOf(noop_()) != 0) throw std::runtime_error("bench_calls.noop did not return 0");

        py::dict scope;
        py::exec(kLoops, scope);
        loop_ = scope["calls"];
        emptyLoop_ = scope["empty"];
    }

    void close() {
        if (!liveHeadset_) return;
        try {
            liveHeadset_.attr("close")();
        } catch (const py::error_already_set& e) {
            std::fprintf(stderr, "bench_binding: closing the live headset: %s\n", e.what());
        }
        liveHeadset_ = py::object();
    }

    py::object liveHeadset_;  // a live_headset.LiveHeadset
    Zirk_Headset* handle_ = nullptr;
    Call ulum_;
    Call noop_;
    py::object loop_;
    py::object emptyLoop_;
};

Live* live = nullptr;

// Both modules return an object of a bound class whose whole C++ value is one int32_t (ulum's ErrorCode,
// bench_calls' Code). Reading it straight from the instance costs a few loads, the same for (a) and (c),
// where a conversion through the interpreter would cost more than the call under test.
bool returnedZero(PyObject* result) {
    const auto* instance = reinterpret_cast<const py::detail::instance*>(result);
    return instance->simple_layout && *static_cast<const std::int32_t*>(instance->simple_value_holder[0]) == 0;
}

// One call of (a) or (c); false when it raised or did not return 0.
bool callOnce(const Call& call) {
    PyObject* result = PyObject_Vectorcall(call.function.ptr(), call.argPtrs.data(), call.argPtrs.size(), nullptr);
    if (result == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool zero = returnedZero(result);
    Py_DECREF(result);
    return zero;
}

// One call of (b).
bool cCall(Zirk_Headset* handle) {
    Zirk_GazeVector left;
    Zirk_GazeVector right;
    const Zirk_ErrorCode result = zirk_Headset_getGazeVectors(handle, &left, &right);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
    return result == Zirk_ErrorCode_None;
}

void pythonCalls(benchmark::State& state, const Call& call) {
    bool ok = true;
    for (auto _ : state) ok &= callOnce(call);
    if (!ok) state.SkipWithError("a call raised or did not return 0");
}

void BM_a_Ulum_GetGazeVectors(benchmark::State& state) { pythonCalls(state, live->ulum()); }
void BM_c_Bench_Noop(benchmark::State& state) { pythonCalls(state, live->noop()); }

void BM_b_C_GetGazeVectors(benchmark::State& state) {
    Zirk_Headset* handle = live->handle();
    bool ok = true;
    for (auto _ : state) ok &= cCall(handle);
    if (!ok) state.SkipWithError("a call did not return 0");
}

double nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

void BM_Paired(benchmark::State& state) {
    constexpr int kBatch = 100;
    const Call& ulum = live->ulum();
    const Call& noop = live->noop();
    Zirk_Headset* handle = live->handle();
    std::vector<double> ratios;
    double aNs = 0;
    double bNs = 0;
    double cNs = 0;
    bool ok = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) ok &= callOnce(ulum);
        const auto a = Clock::now();
        for (int i = 0; i < kBatch; ++i) ok &= cCall(handle);
        const auto b = Clock::now();
        for (int i = 0; i < kBatch; ++i) ok &= callOnce(noop);
        const auto c = Clock::now();
        const double aBatch = nanoseconds(a - start);
        const double bBatch = nanoseconds(b - a);
        const double cBatch = nanoseconds(c - b);
        aNs += aBatch;
        bNs += bBatch;
        cNs += cBatch;
        if (cBatch > 0) ratios.push_back((aBatch - bBatch) / cBatch);
    }
    if (!ok) return state.SkipWithError("a call raised or did not return 0");
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["a_ns"] = aNs / calls;
    state.counters["b_ns"] = bNs / calls;
    state.counters["c_ns"] = cNs / calls;
    state.counters["ratio"] = median(ratios);
}

// Each iteration runs one Python loop of kLoopCalls rounds and is timed by hand; its results are checked
// once afterwards, by a call from here.
void pythonLoop(benchmark::State& state, PyObject* loop, const Call& call) {
    constexpr long kLoopCalls = 1000;
    const py::object count = py::int_(kLoopCalls);
    PyObject* const args[] = {call.function.ptr(), call.argPtrs[0], call.argPtrs[1], call.argPtrs[2], count.ptr()};
    double totalNs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        PyObject* result = PyObject_Vectorcall(loop, args, 5, nullptr);
        const auto end = Clock::now();
        if (result == nullptr) {
            PyErr_Clear();
            return state.SkipWithError("the loop raised");
        }
        Py_DECREF(result);
        totalNs += nanoseconds(end - start);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    if (!callOnce(call)) return state.SkipWithError("a call raised or did not return 0");
    state.counters["ns_per_call"] = totalNs / (static_cast<double>(state.iterations()) * kLoopCalls);
}

void BM_PythonLoop_a_Ulum(benchmark::State& state) { pythonLoop(state, live->loop(), live->ulum()); }
void BM_PythonLoop_c_Bench(benchmark::State& state) { pythonLoop(state, live->loop(), live->noop()); }
void BM_PythonLoop_Empty(benchmark::State& state) { pythonLoop(state, live->emptyLoop(), live->noop()); }

BENCHMARK(BM_a_Ulum_GetGazeVectors);
BENCHMARK(BM_b_C_GetGazeVectors);
BENCHMARK(BM_c_Bench_Noop);
BENCHMARK(BM_Paired);
BENCHMARK(BM_PythonLoop_a_Ulum)->UseManualTime();
BENCHMARK(BM_PythonLoop_c_Bench)->UseManualTime();
BENCHMARK(BM_PythonLoop_Empty)->UseManualTime();

const char* verdict(double ratio) { return ratio <= kGoalRatio ? "meets the goal" : "MISSES the goal"; }

// One line of figures; the ratio, or 0 when a figure is missing (its benchmark was filtered out or failed).
double printFigures(const std::string& how, double a, double b, double c, double ratio) {
    if (a <= 0 || b <= 0 || c <= 0) return 0;
    std::printf("%s\n  (a) %7.1f ns   (b) %7.1f ns   (c) %7.1f ns   (a)-(b) %7.1f ns   ((a)-(b))/(c) %5.2f  %s\n",
                how.c_str(), a, b, c, a - b, ratio, verdict(ratio));
    return ratio;
}

double printFigures(const std::string& how, double a, double b, double c) {
    return c > 0 ? printFigures(how, a, b, c, (a - b) / c) : 0;
}

void printSummary(const SummaryReporter& reporter) {
    std::printf("\n(a) ulum.Headset_getGazeVectors   (b) zirk_Headset_getGazeVectors from C++   "
                "(c) bench_calls.noop, the bare binding call\n");
    const double b = reporter.ns("BM_b_C_GetGazeVectors");
    const double single = printFigures("One call per iteration (medians over the runs):",
                                       reporter.ns("BM_a_Ulum_GetGazeVectors"), b, reporter.ns("BM_c_Bench_Noop"));
    const double paired = printFigures(
        "Paired batches (mean times per call; the ratio is the median over the batches):",
        reporter.counter("BM_Paired", "a_ns"), reporter.counter("BM_Paired", "b_ns"),
        reporter.counter("BM_Paired", "c_ns"), reporter.counter("BM_Paired", "ratio"));
    const double loopA = reporter.counter("BM_PythonLoop_a_Ulum", "ns_per_call");
    const double loopC = reporter.counter("BM_PythonLoop_c_Bench", "ns_per_call");
    const double loopEmpty = reporter.counter("BM_PythonLoop_Empty", "ns_per_call");
    if (loopEmpty > 0 && loopA > loopEmpty && loopC > loopEmpty) {
        printFigures("Called from a Python loop, per call, less the loop's own " +
                         std::to_string(static_cast<int>(loopEmpty + 0.5)) + " ns; (b) as above:",
                     loopA - loopEmpty, b, loopC - loopEmpty);
    }

    std::printf("goal: (a)-(b), what the binding adds to the C call, at most %.1fx (c)\n", kGoalRatio);
    // The paired batches decide: they alone see all three calls under the same load of the machine.
    if (paired > 0) {
        std::printf("result (paired batches): ((a)-(b))/(c) = %.2f, %s\n", paired, verdict(paired));
    } else if (single > 0) {
        std::printf("result (one call per iteration; the paired batches did not run): ((a)-(b))/(c) = %.2f, %s\n",
                    single, verdict(single));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    py::scoped_interpreter interpreter;
    SummaryReporter reporter;
    {
        std::unique_ptr<Live> made;
        try {
            made = std::make_unique<Live>();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_binding: cannot set up: %s\n", e.what());
            return 1;
        }
        live = made.get();
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        live = nullptr;
    }
    printSummary(reporter);
    return 0;
}
