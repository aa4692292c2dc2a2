#pragma once
// SIGINT and SIGTERM in the doubles' programs. runUntilStopped blocks both before the program starts any
// thread, so that they arrive only where the program waits for them: between its tries to bind a port that
// another socket holds for a moment, and once it serves. Either way the program ends through its
// destructors, which close the double's shared objects.

#include "doubles/RouterServer.h"

#include <csignal>
#include <functional>

namespace zirktest {

class StopSignals {
public:
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // For a double's RouterServer on `port`: says once on standard error that the port is held, then waits a
    // moment for a stop signal; false once one came.
    RouterServer::BindPause bindPause(int port);
    // Until a stop signal comes; throws when the wait fails.
    void wait();

private:
    friend int runUntilStopped(const char* program, const std::function<void(StopSignals&)>& serve);
    explicit StopSignals(const char* program) : program_(program) {}

    const char* program_;
    sigset_t signals_{};
    bool received_ = false;
};

// Blocks the stop signals and runs `serve`, which makes the double, prints its port and calls wait(). Returns
// the program's exit code: 0 after a stop signal, also one that came while the port was awaited; 1 when
// `serve` failed, after "<program>: <what failed>" on standard error.
int runUntilStopped(const char* program, const std::function<void(StopSignals&)>& serve);

}  // namespace zirktest
