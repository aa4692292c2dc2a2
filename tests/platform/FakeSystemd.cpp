/*
 * Runs a private dbus-daemon for a test and serves a fake systemd manager on it. PrivateBus finds
 * dbus-daemon on PATH, writes a bus configuration into its temporary folder, forks and execs the
 * daemon, and reads the address the daemon prints into a pipe. FakeSystemdManager connects to that
 * address, registers the manager methods and a fallback object for unit paths, takes the manager's
 * name, then hands the connection to one thread running serve until the destructor signals an
 * eventfd. Handlers run on that thread and share the unit table, injected failures, held methods
 * and call log with the test's thread under mutex_, meeting in enter.
 */
#include "platform/FakeSystemd.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace servicetest {
namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

// Generous: only a broken machine takes more than a moment to start a daemon.
constexpr int kDaemonStartMs = 30000;

// sd-bus calls report failure as a negative errno, so the message is built from strerror of its
// negation.
void check(int result, const char* what) {
    if (result < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-result));
}

// Returns the first executable dbus-daemon in the PATH entries, in order, using "/usr/bin:/bin"
// when PATH is unset or empty. For "/usr/bin:/bin", the first pass takes the 8 characters up to
// the ':' at 8, the next starts at 9 and ends at the string's end of 13, and start 14 ends the
// loop.
std::string daemonProgram() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        // find gives npos for the last entry, so min clamps it to the string's end.
        const auto end = std::min(folders.find(':', start), folders.size());
        const auto candidate = std::filesystem::path(folders.substr(start, end - start)) / "dbus-daemon";
        // An empty entry, as in "a::b" or a trailing ':', gives the bare name "dbus-daemon" with
        // no parent and is skipped rather than searched in the working folder.
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    throw std::runtime_error("dbus-daemon not found (scripts/setup.sh installs it)");
}

// A session-type bus listening only on the given socket with EXTERNAL authentication, whose
// default policy lets any client send anywhere, eavesdrop and own any name, so the fake can take
// the manager's name.
std::string busConfig(const std::string& socketPath) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" + socketPath + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Reads the first line the daemon writes (its address), waiting at most kDaemonStartMs in all.
std::string readAddress(int fd) {
    // Bytes may arrive in pieces, so they build up here until a newline shows.
    std::string text;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const auto newline = text.find('\n');
        if (newline != std::string::npos) return text.substr(0, newline);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Milliseconds since start from both fields; from 10.900 s to 12.100 s this is 2 * 1000 +
        // (-800000000) / 1000000 = 1200.
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= kDaemonStartMs) throw std::runtime_error("dbus-daemon did not report its address");
        pollfd p{fd, POLLIN, 0};
        // Waits only for what remains of the budget, so the total never goes past kDaemonStartMs.
        const int ready = ::poll(&p, 1, static_cast<int>(kDaemonStartMs - elapsed));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout goes back round to the elapsed check, which throws once the budget is spent.
        if (ready <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file means every writer has closed the pipe, which after the parent closes its
        // own write end happens only when the daemon has gone.
        if (n <= 0) throw std::runtime_error("dbus-daemon ended before reporting its address");
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Gives the unit name encoded in an object path below kUnitPrefix, or an empty string when the
// path is not below it or cannot be decoded; the decoded copy is malloc'd and freed here.
std::string unitNameOfPath(const char* path) {
    char* name = nullptr;
    if (sd_bus_path_decode(path, kUnitPrefix, &name) <= 0) return {};
    std::string result = name;
    std::free(name);
    return result;
}

}  // namespace

PrivateBus::PrivateBus() {
    const std::string socketPath = folder_.path() + "/bus";
    // The path must fit in sun_path with room for its terminating NUL, hence >= rather than >.
    if (socketPath.size() >= sizeof(sockaddr_un{}.sun_path))
        throw std::runtime_error("temporary folder too deep for a socket path: " + socketPath);
    const std::string config = folder_.writeFile("bus.conf", busConfig(socketPath));
    const std::string program = daemonProgram();
    const std::string configArgument = "--config-file=" + config;
    // The daemon writes its address to descriptor 3, a pipe to us.
    const char* const argv[] = {program.c_str(), configArgument.c_str(), "--nofork", "--print-address=3", nullptr};

    // Both ends close on exec, so the daemon gets only the descriptor the child moves to 3 and
    // keeps no copy of the read end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Taken before fork so the child can tell whether this process died before the death signal
    // was armed.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    // argv and every string it points to were built before fork, so the child allocates nothing.
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec. The daemon dies with us even if we crash.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent already died between fork and prctl, the death signal would never come, so
        // the child gives up with 126.
        if (::getppid() != parent) ::_exit(126);
        // dup2 onto the same number does nothing and would leave close-on-exec set, so that case
        // clears the flag directly; dup2 to another number gives a copy without it.
        if (fds[1] == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(fds[1], 3);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(fds[1]);
    // From here the write end lives only in the child, so a daemon that dies early makes the read
    // see end of file instead of waiting out the budget.
    try {
        address_ = readAddress(fds[0]);
    } catch (...) {
        ::close(fds[0]);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The daemon is killed and reaped before the error goes on, so a failed constructor leaves
        // neither a running daemon nor a zombie.
        throw;
    }
    ::close(fds[0]);
}

PrivateBus::~PrivateBus() {
    ::kill(pid_, SIGKILL);
    // Reaps the killed daemon, retrying when a signal interrupts the wait.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Static storage keeps the vtables alive for as long as the bus may use them, beyond this
// constructor's frame.
FakeSystemdManager::FakeSystemdManager(const std::string& busAddress) {
    // sd-bus's table macros are C designated initialisers; GCC accepts them in C++17 but pedantic mode warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    static const sd_bus_vtable managerTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("LoadUnit", "s", "o", &FakeSystemdManager::loadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("StartUnit", "ss", "o", &FakeSystemdManager::startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    // Properties with only a getter are read-only; unitProperty serves both and tells them apart
    // by the property name.
    static const sd_bus_vtable unitTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LoadState", "s", &FakeSystemdManager::unitProperty, 0, 0),
        SD_BUS_PROPERTY("ActiveState", "s", &FakeSystemdManager::unitProperty, 0, 0),
        SD_BUS_VTABLE_END,
    };
#pragma GCC diagnostic pop

    try {
        check(sd_bus_new(&bus_), "sd_bus_new");
        check(sd_bus_set_address(bus_, busAddress.c_str()), "sd_bus_set_address");
        // Makes the connection a bus client that greets the daemon on start, which requesting a
        // name below needs.
        check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
        check(sd_bus_start(bus_), "sd_bus_start");
        check(sd_bus_add_object_vtable(bus_, nullptr, kManagerPath, kManagerInterface, managerTable, this),
              "sd_bus_add_object_vtable");
        // Unit objects are not registered one by one: for any path below kUnitPrefix the bus asks
        // findUnit whether an object is there.
        check(sd_bus_add_fallback_vtable(bus_, nullptr, kUnitPrefix, kUnitInterface, unitTable,
                                         &FakeSystemdManager::findUnit, this),
              "sd_bus_add_fallback_vtable");
        // Synchronous: once it returns, the bus routes the manager's name to us.
        check(sd_bus_request_name(bus_, kManagerName, 0), "sd_bus_request_name");
        // Written by the destructor to wake serve out of poll.
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        if (stopFd_ < 0) throw std::runtime_error("eventfd failed");
    } catch (...) {
        // On any failure the partly set up connection is closed before the error goes on; no
        // thread has been started yet.
        sd_bus_flush_close_unref(bus_);
        throw;
    }
    // Started last, so the thread sees a fully set up connection; from here only that thread
    // touches bus_ until the join.
    thread_ = std::thread([this] { serve(); });
}

// Order matters: held calls are released, serve is woken and joined, and only then is the
// connection used again from this thread.
FakeSystemdManager::~FakeSystemdManager() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing held_ and notifying wakes a handler waiting in enter, which would otherwise
        // keep the serving thread, and so the join, waiting up to a minute.
        held_.clear();
    }
    released_.notify_all();
    const std::uint64_t one = 1;
    // If the wakeup cannot be written, the join would wait for ever, so the process aborts
    // instead.
    if (::write(stopFd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) std::abort();
    thread_.join();
    sd_bus_release_name(bus_, kManagerName);
    sd_bus_flush_close_unref(bus_);
    ::close(stopFd_);
}

// Processes queued bus work until none is left, then sleeps in poll on the bus's descriptor and
// the stop descriptor; it returns on a bus error, a poll error other than EINTR, or a stop signal.
void FakeSystemdManager::serve() {
    for (;;) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) return;
        // A positive result means one item was handled and more may be queued, so processing goes
        // on before any poll.
        if (processed > 0) continue;
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                         {stopFd_, POLLIN, 0}};
        int timeoutMs = -1;
        std::uint64_t until = 0;
        // The deadline is absolute CLOCK_MONOTONIC microseconds; UINT64_MAX or no deadline leaves
        // poll waiting without limit.
        if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                        static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
            // Rounds up to whole milliseconds so poll never wakes just short of the deadline and
            // spins: 1500 µs left gives (1500 + 999) / 1000 = 2 ms.
            timeoutMs = until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999) / 1000);
        }
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
        // The stop descriptor is checked after the bus so a pending wakeup ends the loop even when
        // poll also reported bus events.
        if (fds[1].revents & POLLIN) return;
    }
}

void FakeSystemdManager::setUnit(const std::string& unitName, FakeUnit unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    units_[unitName] = std::move(unit);
}

// Returns a copy; a unit never set reads as "not-found" and "inactive", as systemd reports unknown
// units.
FakeUnit FakeSystemdManager::unit(const std::string& unitName) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = units_.find(unitName);
    return it != units_.end() ? it->second : FakeUnit{"not-found", "inactive"};
}

void FakeSystemdManager::failMethod(const std::string& method, const std::string& errorName) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[method] = errorName;
}

std::vector<std::string> FakeSystemdManager::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void FakeSystemdManager::holdMethod(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(method);
}

void FakeSystemdManager::releaseMethod(const std::string& method) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.erase(method);
    }
    released_.notify_all();
}

// Records the call before waiting, so a test can see a held call in calls() while its caller still
// waits. The wait gives up after a minute and then answers anyway; an empty result means no
// injected error.
std::string FakeSystemdManager::enter(const std::string& call, const std::string& method) {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(call);
    released_.wait_for(lock, std::chrono::minutes(1), [&] { return held_.count(method) == 0; });
    auto it = failures_.find(method);
    return it != failures_.end() ? it->second : std::string();
}

int FakeSystemdManager::loadUnit(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto* fake = static_cast<FakeSystemdManager*>(self);
    const char* name = nullptr;
    const int r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    const std::string failure = fake->enter(std::string("LoadUnit ") + name, "LoadUnit");
    // sd_bus_error_set fills the error and returns a negative errno, which makes sd-bus send the
    // error reply.
    if (!failure.empty()) return sd_bus_error_set(error, failure.c_str(), "Refused by the test.");
    char* path = nullptr;
    // Any name loads, known or not: the path encodes the name into a valid object path element,
    // and an unknown unit shows as not-found only through its properties.
    if (sd_bus_path_encode(kUnitPrefix, name, &path) < 0) return -ENOMEM;
    const int replied = sd_bus_reply_method_return(m, "o", path);
    std::free(path);
    return replied;
}

int FakeSystemdManager::startUnit(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto* fake = static_cast<FakeSystemdManager*>(self);
    const char* name = nullptr;
    const char* mode = nullptr;
    const int r = sd_bus_message_read(m, "ss", &name, &mode);
    if (r < 0) return r;
    // Recorded as "StartUnit <unit> <mode>"; the mode is logged but does not change the outcome.
    const std::string failure = fake->enter(std::string("StartUnit ") + name + " " + mode, "StartUnit");
    if (!failure.empty()) return sd_bus_error_set(error, failure.c_str(), "Refused by the test.");

    std::string job;
    {
        std::lock_guard<std::mutex> lock(fake->mutex_);
        auto it = fake->units_.find(name);
        // Known units set to "not-found" are refused the same as units never set.
        if (it == fake->units_.end() || it->second.loadState == "not-found")
            return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
        if (it->second.loadState == "masked")
            return sd_bus_error_setf(error, "org.freedesktop.systemd1.UnitMasked", "Unit %s is masked.", name);
        it->second.activeState = "active";
        // Job paths count up from 1 over the manager's life, so the first start answers
        // "/org/freedesktop/systemd1/job/1".
        job = std::string(kManagerPath) + "/job/" + std::to_string(++fake->jobs_);
    }
    // The reply is sent after the lock is dropped; name still points into the message, which lives
    // until the handler returns.
    return sd_bus_reply_method_return(m, "o", job.c_str());
}

// Returning 1 with found set to the manager makes an object exist at every decodable unit path, so
// unitProperty gets the manager as its user data; 0 makes the bus report no object there.
int FakeSystemdManager::findUnit(sd_bus*, const char* path, const char*, void* self, void** found, sd_bus_error*) {
    if (unitNameOfPath(path).empty()) return 0;
    *found = self;
    return 1;
}

int FakeSystemdManager::unitProperty(sd_bus*, const char* path, const char*, const char* property,
                                     sd_bus_message* reply, void* self, sd_bus_error*) {
    auto* fake = static_cast<FakeSystemdManager*>(self);
    const std::string name = unitNameOfPath(path);
    // Only holding applies to property reads: the injected error enter returns for "Get" is not
    // used.
    fake->enter("Get " + name + " " + property, "Get");
    const FakeUnit unit = fake->unit(name);
    // Anything other than LoadState gets ActiveState; only these two properties are registered.
    const std::string& value = std::strcmp(property, "LoadState") == 0 ? unit.loadState : unit.activeState;
    return sd_bus_message_append(reply, "s", value.c_str());
}

}  // namespace servicetest
