#include "support/SyscallHold.h"

#include "support/ChildProcess.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace zirktest {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArchitecture = 0;
#endif

// Gives the calling thread a filter that hands each of its calls of `number` to a listener: the listener's
// descriptor, or -1 with errno.
int notifyCallsOf(long number) {
    if (kArchitecture == 0) {
        errno = ENOSYS;
        return -1;
    }
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // A thread without the privilege needs its own no_new_privs for a filter; it stays with this thread.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// The next call handed to the listener within `wait`: true with its id.
bool nextCall(int listener, std::chrono::milliseconds wait, unsigned long long& id) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1 || (p.revents & POLLIN) == 0) return false;
    seccomp_notif call;
    std::memset(&call, 0, sizeof call);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return false;
    id = call.id;
    return true;
}

// The call runs as it would have without the filter.
void letGoOn(int listener, unsigned long long id) {
    seccomp_notif_resp answer;
    std::memset(&answer, 0, sizeof answer);
    answer.id = id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
}

}  // namespace

SyscallHold::SyscallHold(long syscallNumber, std::function<void()> work) {
    thread_ = std::thread([this, syscallNumber, work = std::move(work)] {
        const int listener = notifyCallsOf(syscallNumber);
        if (listener < 0)
            unavailable_ = std::string("no seccomp user notification here: ") + std::strerror(errno);
        else
            listener_ = listener;
        armed_ = true;
        work();
        done_ = true;
    });
    while (!armed_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool SyscallHold::inside(std::chrono::milliseconds patience) {
    const int listener = listener_;
    if (heldNow_ || listener < 0) return heldNow_;
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (nextCall(listener, std::chrono::milliseconds(10), heldId_)) return heldNow_ = true;
        if (done_) return false;
    }
    return false;
}

SyscallHold::~SyscallHold() {
    const int listener = listener_;
    if (listener < 0) {
        thread_.join();
        return;
    }
    if (heldNow_) letGoOn(listener, heldId_);
    // The thread makes calls of its own after the work (thread-local destructors, its state freed at exit,
    // which may map a malloc arena): every one is answered until the thread has ended, which only the join
    // tells.
    std::atomic<bool> ended{false};
    std::thread joiner([this, &ended] {
        thread_.join();
        ended = true;
    });
    unsigned long long id = 0;
    while (!ended)
        if (nextCall(listener, std::chrono::milliseconds(10), id)) letGoOn(listener, id);
    joiner.join();
    ::close(listener);
}

std::string forkWhileHeldInSyscall(long syscallNumber, const std::function<void()>& first,
                                   const std::function<void()>& inChild, std::chrono::seconds bound,
                                   const std::function<void()>& setUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes map memory for their own use on any thread, some of it under a lock of theirs
    // that their fork handler takes: a thread held inside such a call would hold up the fork itself.
    if (syscallNumber == SYS_mmap || syscallNumber == SYS_munmap)
        return "skip: a sanitizer's runtime may be the one held inside this call, with a lock its fork takes";
#endif
    ChildProcess process([&](const ChildChannel& test) -> int {
        if (setUp) setUp();
        SyscallHold held(syscallNumber, first);
        if (!held.unavailable().empty()) {
            test.sendText("skip: " + held.unavailable());
            return 0;
        }
        held.inside();
        ChildProcess child([&](const ChildChannel&) { inChild(); });
        const ChildResult result = child.finish(bound);
        if (result.timedOut) test.sendText("the child hung");
        else if (!result.exited || result.exitCode != 0) test.sendText("the child " + result.describe());
        return 0;
    });
    const ChildResult result = process.finish(bound * 2);
    if (!result.reports.empty()) return result.reports.front();
    if (!result.exited || result.exitCode != 0) return "the forking process " + result.describe();
    return {};
}

}  // namespace zirktest
