/*
 * Turns SIGINT and SIGTERM into an orderly end for a double's program. runUntilStopped blocks both
 * before `serve` runs, so they stay pending until sigwait in wait() or sigtimedwait in a bind
 * pause takes them. Either path sets received_, which decides the exit code when `serve` throws.
 */
#include "doubles/StopSignals.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

namespace zirktest {
namespace {

// 20 ms, how long each bind pause waits for a stop signal.
constexpr long kPauseNs = 20'000'000;

}  // namespace

RouterServer::BindPause StopSignals::bindPause(int port) {
    // `told` lives in the closure, so the message prints once per bindPause, not once per try.
    return [this, port, told = false]() mutable {
        if (!told) {
            std::fprintf(stderr, "%s: port %d is held by a socket that does not listen; trying again for %lld s\n",
                         program_, port, static_cast<long long>(RouterServer::kBindPatience.count()));
            told = true;
        }
        const timespec pause{0, kPauseNs};
        for (;;) {
            if (sigtimedwait(&signals_, nullptr, &pause) >= 0) {
                received_ = true;
                return false;
            }
            // EAGAIN means no signal came within 20 ms, so binding is tried again; EINTR restarts
            // the whole wait.
            if (errno == EAGAIN) return true;
            if (errno != EINTR) throw std::runtime_error("sigtimedwait failed");
        }
    };
}

void StopSignals::wait() {
    int received = 0;
    if (sigwait(&signals_, &received) != 0) throw std::runtime_error("sigwait failed");
    received_ = true;
}

int runUntilStopped(const char* program, const std::function<void(StopSignals&)>& serve) {
    StopSignals stop(program);
    sigemptyset(&stop.signals_);
    sigaddset(&stop.signals_, SIGINT);
    sigaddset(&stop.signals_, SIGTERM);
    // Blocked on this thread before `serve` starts any thread, so every thread inherits the mask
    // and no stop signal can end the process abruptly.
    if (pthread_sigmask(SIG_BLOCK, &stop.signals_, nullptr) != 0) {
        std::fprintf(stderr, "%s: pthread_sigmask failed\n", program);
        return 1;
    }
    try {
        serve(stop);
    } catch (const std::exception& e) {
        // A start-up ended by a stop signal has nothing to report.
        if (stop.received_) return 0;
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
    return 0;
}

}  // namespace zirktest
