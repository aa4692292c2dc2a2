// How long a forked child's first call with a handle it inherited takes to be refused, and where that time
// goes. The first line a child logs makes the child's log client, and with it the child's connection to the
// log collector (a ZeroMQ context, which starts two threads); a refused call logs a line.
//
//   build/<folder>/bench/bench_fork_first_call [children]        (default 40)
//
// Each row runs in a process of its own (a configuration of its own) whose threads read gaze and log lines
// against an in-process fake runtime service while it forks the children one at a time; each child times
// one refused call with the parent's headset and ends with _exit. Rows:
//   first line       the child's first refused call, which makes its log client and collector connection
//   no connection    the same with a collector address that cannot be used: the client makes no connection
//   refusal alone    a refused call after the child's first line, its log client made
// For each: the call's wall time, the calling thread's CPU time, and its involuntary context switches (the
// scheduler preempting it, which a busy machine adds). Not a Google Benchmark program: every child is a
// first call, measured once.

#include "api/ZirkApi.h"

#include "doubles/FakeReplyPeer.h"
#include "doubles/FakeRuntimeService.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Row {
    const char* name;
    bool collectorUsable;  // else LOG_SEND_PORT is 0, which cannot be used
    bool logFirst;         // the child logs a line before the measured call
};

// A usable collector address names a port where nothing listens: the collector absent, the usual case.
const Row kRows[] = {
    {"first line", true, false},
    {"no connection", false, false},
    {"refusal alone", true, true},
};

struct Figures {
    double wallMs = 0;
    double cpuMs = 0;
    double preempted = 0;
};

double millis(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long preemptions() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

// In the child: one refused call with the parent's headset.
Figures timeRefusedCall(Zirk_Headset* inherited) {
    Zirk_GazeVector left, right;
    const long preemptedBefore = preemptions();
    const double cpu0 = millis(CLOCK_THREAD_CPUTIME_ID);
    const double wall0 = millis(CLOCK_MONOTONIC);
    const Zirk_ErrorCode code = zirk_Headset_getGazeVectors(inherited, &left, &right);
    const double wall1 = millis(CLOCK_MONOTONIC);
    const double cpu1 = millis(CLOCK_THREAD_CPUTIME_ID);
    if (code != Zirk_ErrorCode_API_InvalidArgument) std::_Exit(3);
    return {wall1 - wall0, cpu1 - cpu0, static_cast<double>(preemptions() - preemptedBefore)};
}

std::string text(const Figures& f) {
    std::ostringstream out;
    out << f.wallMs << ' ' << f.cpuMs << ' ' << f.preempted;
    return out.str();
}

Figures figuresOf(const std::string& line) {
    Figures f;
    std::istringstream in(line);
    in >> f.wallMs >> f.cpuMs >> f.preempted;
    return f;
}

// In a process of its own: the row's children, each one's figures sent as a text.
int runRow(const Row& row, int children, const zirktest::ChildChannel& report) {
    zirktest::ProgramDataFolder folder;
    zirktest::FakeRuntimeService service;
    zirktest::UnusedPort noCollector;
    folder.writeConfig("RUNTIME_IPC_PORT=" + std::to_string(service.port()) + "\nAUTOSTART_SERVICE=FALSE\n" +
                       "LOG_SEND_PORT=" + std::to_string(row.collectorUsable ? noCollector.port() : 0) +
                       "\nLOG_WRITE_TO_STDOUT=FALSE\n");
    Zirk_Headset* headset = nullptr;
    if (zirk_createHeadset(Zirk_ClientCapabilities_Gaze, &headset) != Zirk_ErrorCode_None) return 1;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            Zirk_GazeVector left, right;
            zirk_Headset_getGazeVectors(headset, &left, &right);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread logger([&] {
        while (!stop) {
            zirk_logText(Zirk_LogLevel_Debug, "a line of the parent");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int failed = 0;
    zirktest::ChildOptions quiet;
    quiet.captureOutput = true;  // the warning about the collector's address, once a child
    for (int i = 0; i < children && failed == 0; ++i) {
        // At any moment of the threads' calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 20));
        zirktest::ChildProcess child(
            [&](const zirktest::ChildChannel& parent) {
                if (row.logFirst) zirk_logText(Zirk_LogLevel_Debug, "a line of the child");
                parent.sendText(text(timeRefusedCall(headset)));
            },
            quiet);
        const zirktest::ChildResult result = child.finish(std::chrono::seconds(60));
        if (result.reports.size() != 1) {
            std::fprintf(stderr, "%s: child %d: %s\n", row.name, i, result.describe().c_str());
            failed = 2;
        } else {
            report.sendText(result.reports.front());
        }
    }
    stop = true;
    reader.join();
    logger.join();
    zirk_Headset_destroy(headset);
    return failed;
}

double at(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int children = argc > 1 ? std::atoi(argv[1]) : 40;
    if (children < 1 || argc > 2) {
        std::fprintf(stderr, "usage: %s [children]\n", argv[0]);
        return 2;
    }
    std::printf("%d children a row; milliseconds; preempted: involuntary context switches during the call\n\n",
                children);
    std::printf("%-15s %10s %10s %10s %10s %12s\n", "", "wall med", "wall p90", "wall max", "CPU med", "preempted med");
    int status = 0;
    zirktest::ChildOptions quiet;
    quiet.captureOutput = true;  // shown when a row fails
    for (const Row& row : kRows) {
        zirktest::ChildProcess process(
            [&](const zirktest::ChildChannel& report) { return runRow(row, children, report); }, quiet);
        const zirktest::ChildResult result = process.finish(std::chrono::seconds(600));
        std::vector<double> wall, cpu, preempted;
        for (const std::string& line : result.reports) {
            const Figures f = figuresOf(line);
            wall.push_back(f.wallMs);
            cpu.push_back(f.cpuMs);
            preempted.push_back(f.preempted);
        }
        if (!result.exited || result.exitCode != 0 || wall.empty()) {
            std::printf("%-15s failed: %s\n", row.name, result.describe().c_str());
            status = 1;
            continue;
        }
        std::printf("%-15s %10.2f %10.2f %10.2f %10.2f %12.0f\n", row.name, at(wall, 0.5), at(wall, 0.9),
                    at(wall, 1.0), at(cpu, 0.5), at(preempted, 0.5));
        std::fflush(stdout);
    }
    return status;
}
