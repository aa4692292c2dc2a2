// The forked-child helper that the cross-process tests stand on: exit codes, a side that has gone, the
// deadline, and what a child with captured streams leaves behind.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zirktest::ChildChannel;
using zirktest::ChildOptions;
using zirktest::ChildProcess;

// The three children run at once; each wait() closes its channel and reaps, giving 0, 7 and
// kBodyThrew.
TEST(ChildProcess, WaitGivesTheBodysExitCode) {
    ChildProcess returnsNothing([](const ChildChannel&) {});
    ChildProcess returnsSeven([](const ChildChannel&) { return 7; });
    ChildProcess throws([](const ChildChannel&) { throw std::runtime_error("boom"); });
    EXPECT_EQ(returnsNothing.wait(), 0);
    EXPECT_EQ(returnsSeven.wait(), 7);
    EXPECT_EQ(throws.wait(), ChildProcess::kBodyThrew);
}

TEST(ChildProcess, WordsGoBothWaysInOrder) {
    ChildProcess child([](const ChildChannel& parent) {
        // The child doubles words until a 0 arrives; 0 is also what ends it below.
        for (std::uint32_t word = parent.receive(); word != 0; word = parent.receive()) parent.send(word * 2);
    });
    // 0x7FFFFFFF doubled is 0xFFFFFFFE, the largest word whose double still fits in 32 bits.
    for (std::uint32_t word : {1u, 0x7FFFFFFFu, 21u}) {
        ASSERT_TRUE(child.channel().send(word));
        EXPECT_EQ(child.channel().receive(), word * 2);
    }
    child.channel().send(0);
    EXPECT_EQ(child.wait(), 0);
}

// Neither side may hang on, or be killed by, a side that has gone.
TEST(ChildProcess, ASideThatHasGoneFailsTheOthersCallsAtOnce) {
    // The empty body exits at once, closing its end, so receive sees the end instead of waiting
    // out kChildPatience.
    ChildProcess ended([](const ChildChannel&) {});
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t word = 0;
    EXPECT_FALSE(ended.channel().receive(word));
    EXPECT_EQ(ended.channel().receive(), ChildChannel::kNothing);
    EXPECT_FALSE(ended.channel().send(1)) << "a failed send, not SIGPIPE";
    // Half of kChildPatience, 15 seconds, separates a failure at once from one that waited.
    EXPECT_LT(std::chrono::steady_clock::now() - start, zirktest::kChildPatience / 2);
    EXPECT_EQ(ended.wait(), 0);

    // The child blocks in receive until wait() closes the test's end; the receive then fails and
    // the send that follows ends the child with kTestGone.
    ChildProcess left([](const ChildChannel& parent) {
        std::uint32_t ignored = 0;
        if (parent.receive(ignored)) return 1;
        parent.send(2);
        return 3;  // not reached: the send ends the child
    });
    EXPECT_EQ(left.wait(), ChildChannel::kTestGone) << "wait closes the test's end first";
}

TEST(ChildProcess, KillEndsAChildThatWaitsForever) {
    ChildProcess child([](const ChildChannel&) {
        // pause never returns, so only the signal ends this child.
        for (;;) ::pause();
    });
    const int status = child.kill();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(RunInChild, GathersTheStreamsAndTextsAndRunsTheExitHandlers) {
    const auto result = zirktest::runInChild([](const ChildChannel& parent) {
        // The handler writes after the body's line and before std::exit flushes stdout, so both
        // lines appear in that order.
        std::atexit([] { std::fputs("at exit\n", stdout); });
        std::fputs("to stdout\n", stdout);  // buffered: only the normal end flushes it
        std::fputs("to stderr\n", stderr);
        parent.sendText("first");
        // 100000 bytes take many 4096-byte reads in finish and come back as one report.
        parent.sendText(std::string(100000, 'x'));
        // An empty text is a length of 0 with no bytes, and still counts as a report.
        parent.sendText("");
    });
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.describe();
    EXPECT_EQ(result.out, "to stdout\nat exit\n");
    EXPECT_EQ(result.err, "to stderr\n");
    ASSERT_EQ(result.reports.size(), 3u);
    EXPECT_EQ(result.reports[0], "first");
    EXPECT_EQ(result.reports[1], std::string(100000, 'x'));
    EXPECT_EQ(result.reports[2], "");
}

TEST(RunInChild, AThrowingBodyIsReportedOnStandardError) {
    const auto result = zirktest::runInChild([](const ChildChannel&) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, ChildProcess::kBodyThrew);
    // The text comes from the catch in start, written with a newline.
    EXPECT_EQ(result.err, "child failed: boom\n");
}

TEST(RunInChild, AChildPastItsDeadlineIsKilled) {
    const auto result = zirktest::runInChild(
        [](const ChildChannel& parent) {
            parent.sendText("before");
            // The child never ends, so the one-second deadline kills it while the text sent before
            // stays among the reports.
            for (;;) ::pause();
        },
        std::chrono::seconds(1));
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.reports, std::vector<std::string>{"before"});
}

}  // namespace
