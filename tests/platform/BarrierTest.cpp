// FlushProcessWriteBuffers: returns on several threads at once, and keeps working where the kernel refuses
// membarrier's registration or membarrier altogether (a child process under a system-call filter), through
// the global command or the page-protection flush; a child of fork flushes while a thread of its parent is
// inside the first flush.

#include "platform/Threads.h"
#include "support/ChildProcess.h"
#include "support/SyscallHold.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <ostream>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kEveryCommand = -1;

// Several threads flush at once, again and again.
void flushOnThreads() {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            for (int n = 0; n < 50; ++n) win32::FlushProcessWriteBuffers();
        });
    for (auto& thread : threads) thread.join();
}

// From now on membarrier with `command` (or with any command) fails with `error` in this process.
bool refuseMembarrier(int command, int error) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    const auto refuse = static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA));
    std::vector<sock_filter> filter;
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (command == kEveryCommand) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
    } else {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 3));
        // The command is the first argument; its low half on a little-endian machine.
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(command), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct RefusalCase {
    const char* name;
    int command;  // kEveryCommand: membarrier itself
    int error;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusedMembarrier : public ::testing::TestWithParam<RefusalCase> {};

}  // namespace

TEST(ProcessBarrier, ReturnsOnSeveralThreadsAtOnce) { flushOnThreads(); }

TEST_P(RefusedMembarrier, StillReturnsOnSeveralThreadsAtOnce) {
    const RefusalCase c = GetParam();
    zirktest::ChildProcess child([&](const zirktest::ChildChannel&) -> int {
        if (!refuseMembarrier(c.command, c.error)) return 10;
        // The refusal is in force.
        const int probe = c.command == kEveryCommand ? MEMBARRIER_CMD_QUERY : c.command;
        errno = 0;
        if (::syscall(SYS_membarrier, probe, 0, 0) != -1 || errno != c.error) return 11;
        flushOnThreads();
        return 0;
    });
    EXPECT_EQ(child.wait(), 0) << "10: no filter, 11: the filter did not refuse, else the flush failed";
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, RefusedMembarrier,
    ::testing::Values(RefusalCase{"RegistrationRefused", MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, EPERM},
                      RefusalCase{"MembarrierMissing", kEveryCommand, ENOSYS}),
    [](const auto& tp) { return std::string(tp.param.name); });

// What the first flush of a process makes (its choice of barrier, registered with the kernel; where the
// kernel refuses membarrier, the page of the protection flush) is made without a guard that a thread of the
// parent inside it at a fork would leave held in the child: a child forked while another thread is held
// inside that system call flushes at once. The forking process must not have flushed before (as CTest runs
// each case, in a process of its own).
struct FirstFlushCase {
    const char* name;
    long heldCall;
    int refusedCommand;  // 0: membarrier works
};

void PrintTo(const FirstFlushCase& c, std::ostream* out) { *out << c.name; }

class ForkDuringTheFirstFlush : public ::testing::TestWithParam<FirstFlushCase> {};

TEST_P(ForkDuringTheFirstFlush, TheChildFlushesAtOnce) {
    const FirstFlushCase c = GetParam();
    const std::string verdict = zirktest::forkWhileHeldInSyscall(
        c.heldCall, [] { win32::FlushProcessWriteBuffers(); }, [] { win32::FlushProcessWriteBuffers(); },
        std::chrono::seconds(20), [&] {
            if (c.refusedCommand != 0 && !refuseMembarrier(c.refusedCommand, ENOSYS)) std::_Exit(10);
        });
    if (verdict.rfind("skip: ", 0) == 0) GTEST_SKIP() << verdict;
    EXPECT_EQ(verdict, "");
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkDuringTheFirstFlush,
                         ::testing::Values(FirstFlushCase{"ChoosingTheBarrier", SYS_membarrier, 0},
                                           FirstFlushCase{"MakingTheProtectionPage", SYS_mmap, kEveryCommand}),
                         [](const auto& tp) { return std::string(tp.param.name); });
