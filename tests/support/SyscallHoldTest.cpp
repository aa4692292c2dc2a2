// The hold that forks at the instant a thread is inside a system call: the calls its thread makes after the
// work, while it ends, are answered too, so that letting go of the hold always returns.

#include "support/ChildProcess.h"
#include "support/SyscallHold.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using zirktest::ChildChannel;
using zirktest::ChildProcess;
using zirktest::SyscallHold;

// Makes the held call when the thread ends, after the work has returned: as a thread's exit may map memory.
struct CallAtThreadEnd {
    ~CallAtThreadEnd() { ::syscall(SYS_getppid); }
};

struct AfterTheWorkCase {
    const char* name;
    bool heldDuringTheWork;  // the work makes the call first, and the hold is let go of while it is inside
};

class SyscallHoldEnd : public ::testing::TestWithParam<AfterTheWorkCase> {};

TEST_P(SyscallHoldEnd, CallsTheThreadMakesWhileItEndsAreAnswered) {
    const AfterTheWorkCase c = GetParam();
    // In a child, so that a hold that stops answering too early fails the test rather than hanging it.
    ChildProcess child([&](const ChildChannel& test) -> int {
        SyscallHold hold(SYS_getppid, [&] {
            thread_local CallAtThreadEnd atEnd;
            (void)atEnd;
            if (c.heldDuringTheWork) ::syscall(SYS_getppid);
        });
        if (!hold.unavailable().empty()) {
            test.sendText("skip: " + hold.unavailable());
            return 0;
        }
        if (c.heldDuringTheWork && !hold.inside()) return 2;
        return 0;
    });
    const zirktest::ChildResult result = child.finish(std::chrono::seconds(60));
    if (!result.reports.empty() && result.reports.front().rfind("skip: ", 0) == 0)
        GTEST_SKIP() << result.reports.front();
    EXPECT_FALSE(result.timedOut) << "letting go of the hold waited for ever";
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
}

INSTANTIATE_TEST_SUITE_P(SyscallHold, SyscallHoldEnd,
                         ::testing::Values(AfterTheWorkCase{"OnlyAtTheEnd", false},
                                           AfterTheWorkCase{"InTheWorkAndAtTheEnd", true}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
