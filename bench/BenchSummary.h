// What the benchmark programs that print a summary after the usual report share: the median of a set of
// figures, and a console reporter that keeps every run's time and counters for that summary.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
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

}  // namespace benchsummary
