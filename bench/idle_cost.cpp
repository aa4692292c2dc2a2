// What an application pays for holding one idle headset: the process's CPU time over a window in which it
// only holds the headset, as a share of one core, and the wake-ups per second of each of its threads.
//
//   build/<folder>/bench/bench_idle_cost [seconds]        (default 10)
//
// The fake runtime service runs in a child process, so that only the client's threads are measured. The
// headset is made through the C interface for gaze, orientation and position; its heartbeat runs, and its
// log lines go to a log collector that is not there (a port nobody listens on), the usual case when no
// collector runs. Measuring starts once the headset's streams are mapped and a settling second has
// passed. A thread's wake-ups are its context switches (voluntary and involuntary) over the window.
//
// Goal: under 0.1 % of one core. Use a RelWithDebInfo build on an otherwise quiet machine.

#include "api/ZirkApi.h"

#include "doubles/FakeReplyPeer.h"
#include "doubles/FakeRuntimeService.h"
#include "headset/ZKLHeadset.h"
#include "support/TempFolder.h"
#include "support/ThreadStats.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoalPercent = 0.1;
constexpr double kDefaultSeconds = 10;
constexpr auto kSettling = std::chrono::seconds(1);

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [seconds]\n"
                 "  holds one idle headset (against a fake runtime service in a child process) for the given\n"
                 "  number of seconds (default %.0f) and prints the process's CPU share of one core and each\n"
                 "  thread's wake-ups per second over that window\n",
                 program, kDefaultSeconds);
    return 2;
}

// The fake runtime service in a forked child, started before this process has any other thread. The child
// serves until its end of the pipe from here closes (this process ending included), then ends.
class ServiceChild {
public:
    ServiceChild() {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::_exit(serve(toChild[0], fromChild[1]));
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        stop_ = toChild[1];
        int port = 0;
        const bool got = ::read(fromChild[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
        ::close(fromChild[0]);
        if (!got || port <= 0) {
            finish();
            throw std::runtime_error("the fake runtime service did not start");
        }
        port_ = port;
    }
    ~ServiceChild() { finish(); }
    ServiceChild(const ServiceChild&) = delete;
    ServiceChild& operator=(const ServiceChild&) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }

private:
    static int serve(int stop, int report) {
        // Ctrl-C reaches the whole process group: the child ends through the pipe instead, after the service
        // has taken its shared memory down.
        std::signal(SIGINT, SIG_IGN);
        try {
            zirktest::FakeRuntimeService service;
            const int port = service.port();
            if (::write(report, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 1;
            ::close(report);
            char byte;
            while (::read(stop, &byte, 1) < 0 && errno == EINTR) {
            }
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fake runtime service: %s\n", e.what());
            return 1;
        }
    }

    void finish() {
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

    int pid_ = -1;
    int stop_ = -1;
    int port_ = 0;
};

// The threads' figures by thread id.
std::map<int, zirktest::ThreadStat> sampleThreads() {
    std::map<int, zirktest::ThreadStat> threads;
    for (auto& stat : zirktest::threadStats()) threads[stat.tid] = std::move(stat);
    return threads;
}

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void report(const std::map<int, zirktest::ThreadStat>& before, const std::map<int, zirktest::ThreadStat>& after,
            double cpuSeconds, double wallSeconds) {
    const double percent = 100.0 * cpuSeconds / wallSeconds;
    std::printf("process CPU      %.3f %% of one core (%.1f ms in %.2f s)\n", percent, cpuSeconds * 1000, wallSeconds);

    std::printf("\n%-8s %-32s %12s %12s %10s\n", "thread", "name", "wake-ups/s", "preempted/s", "CPU %");
    double total = 0;
    double totalPreempted = 0;
    std::map<int, zirktest::ThreadStat> all = before;
    for (const auto& [tid, sample] : after) all[tid] = sample;
    for (const auto& [tid, sample] : all) {
        const auto was = before.find(tid);
        const auto is = after.find(tid);
        std::string name = sample.name;
        if (was == before.end()) name += " (started)";
        if (is == after.end()) {
            std::printf("%-8d %-32s %12s %12s %10s\n", tid, (name + " (ended)").c_str(), "-", "-", "-");
            continue;
        }
        const long long switches = is->second.switches() - (was == before.end() ? 0 : was->second.switches());
        const long long preempted =
            is->second.involuntarySwitches - (was == before.end() ? 0 : was->second.involuntarySwitches);
        const double rate = static_cast<double>(switches) / wallSeconds;
        total += rate;
        totalPreempted += static_cast<double>(preempted) / wallSeconds;
        char cpu[32] = "-";
        if (is->second.cpuNs >= 0 && (was == before.end() || was->second.cpuNs >= 0)) {
            const long long ns = is->second.cpuNs - (was == before.end() ? 0 : was->second.cpuNs);
            std::snprintf(cpu, sizeof cpu, "%.3f", 100.0 * static_cast<double>(ns) / 1e9 / wallSeconds);
        }
        std::printf("%-8d %-32s %12.1f %12.1f %10s\n", tid, name.c_str(), rate,
                    static_cast<double>(preempted) / wallSeconds, cpu);
    }
    std::printf("%-8s %-32s %12.1f %12.1f\n", "", "all threads", total, totalPreempted);
    std::printf("\nwake-ups: context switches, voluntary (the thread blocked) and involuntary (preempted, which a\n"
                "busy machine adds); the measuring thread wakes once, at the end of the window\n");
    std::printf("goal: under %.1f %% of one core: %s\n", kGoalPercent,
                percent < kGoalPercent ? "meets the goal" : "MISSES the goal");
}

bool allMapped(Zirk::ZKLHeadset& headset) {
    for (EZKL_DataType type : {EZKL_DataType::HeadsetState, EZKL_DataType::Orientation, EZKL_DataType::Position,
                               EZKL_DataType::Gaze})
        if (!headset.isRegistered(type) || headset.mappedName(type).empty()) return false;
    return true;
}

int run(double seconds) {
    ServiceChild service;
    zirktest::UnusedPort noCollector;
    zirktest::ProgramDataFolder folder;
    folder.writeConfig("RUNTIME_IPC_PORT=" + std::to_string(service.port()) +
                       "\nAUTOSTART_SERVICE=FALSE\nLOG_SEND_PORT=" + std::to_string(noCollector.port()) +
                       "\nLOG_WRITE_TO_STDOUT=FALSE\n");

    Zirk_Headset* handle = nullptr;
    if (zirk_createHeadset(Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation |
                               Zirk_ClientCapabilities_Position,
                           &handle) != Zirk_ErrorCode_None)
        throw std::runtime_error("zirk_createHeadset failed");
    struct Destroy {
        Zirk_Headset* handle;
        ~Destroy() { zirk_Headset_destroy(handle); }
    } destroy{handle};
    // A handle is the address of its headset object.
    auto& headset = *static_cast<Zirk::ZKLHeadset*>(reinterpret_cast<Zirk::IZKLHeadset*>(handle));
    // A first exchange can miss its deadline on a loaded machine; the heartbeat's forced sync (every five
    // seconds) then maps what the creation could not.
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!allMapped(headset)) {
        if (Clock::now() > giveUp) throw std::runtime_error("the headset's streams were never mapped");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(kSettling);

    std::printf("one idle headset for %.1f s; fake runtime service in process %d, log collector absent\n", seconds,
                service.pid());
    std::fflush(stdout);
    const auto before = sampleThreads();
    const double cpu0 = processCpuSeconds();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = processCpuSeconds();
    const auto wall1 = Clock::now();
    const auto after = sampleThreads();

    report(before, after, cpu1 - cpu0, std::chrono::duration<double>(wall1 - wall0).count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = kDefaultSeconds;
    if (argc > 2) return usage(argv[0]);
    if (argc == 2) {
        char* end = nullptr;
        seconds = std::strtod(argv[1], &end);
        if (end == argv[1] || *end != '\0' || !(seconds > 0) || seconds > 86400) return usage(argv[0]);
    }
    try {
        return run(seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_idle_cost: %s\n", e.what());
        return 1;
    }
}
