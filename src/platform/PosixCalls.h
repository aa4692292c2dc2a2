#pragma once
// Internal to the stand-ins: what a failed POSIX call means to a Windows caller, calls retried when a
// signal interrupts them, and bounded waits for locks that other processes hold.

#include "platform/Win32Types.h"

#include <chrono>
#include <string>
#include <utility>

namespace win32::detail {

// The Windows error for an errno, for the codes that every stand-in reports alike; ERROR_GEN_FAILURE for
// any other. A stand-in whose Windows call reports a code differently maps that code itself first.
DWORD errorOfErrno(int error);

// flock, again after EINTR.
int flockRetrying(int fd, int operation);

using SteadyClock = std::chrono::steady_clock;

// A peer that keeps the rules of docs/platform.md holds a lock that keeps others out (a last holder
// removing a name, a prober, a creator) only for a moment. One held longer belongs to a peer that hangs or
// does not keep the rules, and waiting for it would hang the caller with it: no wait for a lock on a
// shared object lasts longer than this.
constexpr std::chrono::seconds kPeerLockBound{2};

// The pauses between retries of a step that another process holds up: from 50 µs, doubling up to 2 ms, so
// that a moment's hold costs little delay and a long one little processor time.
class RetryPause {
public:
    void sleep();

private:
    std::chrono::microseconds next_{50};
};

// flock(operation | LOCK_NB), retried at once after EINTR and after a RetryPause while another open file
// description holds a conflicting lock, until `deadline`. 0 once the lock is taken; otherwise -1 with
// errno, EWOULDBLOCK when the conflicting lock was still held at the deadline.
int flockUntil(int fd, int operation, SteadyClock::time_point deadline);

// The Windows error of a failed flockUntil: ERROR_LOCK_VIOLATION for a lock another process kept.
DWORD errorOfLockWait(int error);

// "/proc/self/fd/<fd>": opening it opens the descriptor's file anew, as an open file description of its own.
std::string descriptorPath(int fd);

// Owns one descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    // Hands the descriptor to another owner.
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

}  // namespace win32::detail
