// FlushProcessWriteBuffers: returns on several threads at once, and keeps working where the kernel refuses
// membarrier's registration or membarrier altogether (a child process under a system-call filter), through
// the global command or the page-protection flush.

#include "platform/Threads.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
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
