#pragma once
// Runs a piece of work on a thread of its own that stops inside its first call of one system call, in the
// kernel, until the test lets it go on: so a test can fork at the instant another thread is inside whatever
// made that call (a value made once, under a guard), without a seam in the code under test and without
// luck. Built on seccomp's user notification, which applies to that thread alone; the call then runs as
// usual. Its later calls of the same system call run as usual too, up to the thread's very end.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zirktest {

class SyscallHold {
public:
    // Starts `work` on a new thread held at its first call of `syscallNumber` (a SYS_ constant).
    SyscallHold(long syscallNumber, std::function<void()> work);
    // Lets the thread go on, answers its later calls (also those it makes after the work, while it ends), and
    // joins it.
    ~SyscallHold();
    SyscallHold(const SyscallHold&) = delete;
    SyscallHold& operator=(const SyscallHold&) = delete;

    // Why the kernel refused to hold the thread (the work then ran unheld); empty when it can.
    const std::string& unavailable() const { return unavailable_; }
    // Waits until the thread is inside the call: true; false once the work ended without making it, or
    // after `patience`.
    bool inside(std::chrono::milliseconds patience = std::chrono::seconds(30));

private:
    std::atomic<int> listener_{-1};
    std::atomic<bool> armed_{false};  // the thread's filter is in place (or refused: unavailable_)
    std::atomic<bool> done_{false};
    bool heldNow_ = false;
    unsigned long long heldId_ = 0;
    std::string unavailable_;
    std::thread thread_;
};

// In a forked process of its own, which has made nothing on first use yet: `setUp` runs first, then `first`
// on a thread held inside its first call of `syscallNumber` (if it makes one), and meanwhile a child forked
// from that process runs `inChild`, which must end within `bound`. Empty when it did; "skip: " and why when
// the kernel cannot hold a thread (or, in a sanitizer build, when its runtime may make the call itself);
// else what went wrong.
std::string forkWhileHeldInSyscall(long syscallNumber, const std::function<void()>& first,
                                   const std::function<void()>& inChild, std::chrono::seconds bound,
                                   const std::function<void()>& setUp = {});

}  // namespace zirktest
