// What the benchmark programs that print a summary after the usual report share: the median of a set of
// figures, a console reporter that keeps every run's time and counters for that summary, the bare copy of a
// frame that ratios compare with, and the printed ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace benchsummary {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Passes everything to the console reporter (in colour on a terminal only) and keeps, per benchmark, the
// time per iteration and the counters of every run (one per repetition), or the median aggregate when only
// aggregates come.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const bool single = run.run_type == Run::RT_Iteration;
            if (!single && run.aggregate_name != "median") continue;
            auto& kept = (single ? runs_ : medians_)[run.run_name.function_name];
            kept.ns.push_back(run.GetAdjustedRealTime());
            for (const auto& counter : run.counters) kept.counters[counter.first].push_back(counter.second.value);
        }
    }

    // Medians over the runs; 0 when the benchmark did not run.
    double ns(const std::string& name) const {
        const Kept* kept = find(name);
        return kept == nullptr ? 0 : median(kept->ns);
    }
    double counter(const std::string& name, const std::string& counter) const {
        const Kept* kept = find(name);
        if (kept == nullptr) return 0;
        const auto found = kept->counters.find(counter);
        return found == kept->counters.end() ? 0 : median(found->second);
    }

private:
    struct Kept {
        std::vector<double> ns;
        std::map<std::string, std::vector<double>> counters;
    };
    const Kept* find(const std::string& name) const {
        for (const auto* from : {&runs_, &medians_}) {
            const auto found = from->find(name);
            if (found != from->end()) return &found->second;
        }
        return nullptr;
    }
    std::map<std::string, Kept> runs_;
    std::map<std::string, Kept> medians_;
};

// Runs the benchmarks the command line selects through `reporter`, then a blank line before the summary;
// false (after the usual message) for an argument the library does not know.
inline bool runWithSummary(int argc, char** argv, SummaryReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    return true;
}

// A bare copy of `bytes` bytes, the reference of every ratio.
inline void frameCopy(benchmark::State& state, std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
    for (auto _ : state) {
        std::memcpy(to, from, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// One line: the figure of `name` against the bare copy's, and whether it meets `goal` (0: no goal).
inline void printRatio(const SummaryReporter& reporter, const char* label, const std::string& name,
                       const std::string& copyName, double goal) {
    const double us = reporter.ns(name);
    const double copyUs = reporter.ns(copyName);
    if (us <= 0 || copyUs <= 0) return;
    const double ratio = us / copyUs;
    std::printf("%-32s %10.1f us   bare copy %8.1f us   ratio %6.2fx  %s\n", label, us, copyUs, ratio,
                goal <= 0 ? "(for information)" : (ratio <= goal ? "meets the goal" : "MISSES the goal"));
}

}  // namespace benchsummary
