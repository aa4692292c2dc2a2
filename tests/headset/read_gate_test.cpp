// ReadGate: a wait for readers ends only once every pass held when it began has been left, and passes that
// keep coming on other threads do not hold a wait up.
#include "headset/ReadGate.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Zirk::ReadGate;
using zirktest::ChildChannel;
using zirktest::ChildProcess;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerEndsThreadsAfterAThreadedFork = true;
#else
constexpr bool kSanitizerEndsThreadsAfterAThreadedFork = false;
#endif

TEST(ReadGate, AWaitEndsOnlyAfterThePassesHeldWhenItBeganAreLeft) {
    std::promise<void> entered;
    std::promise<void> leave;
    std::atomic<bool> lastWriteInPassDone{false};
    std::thread reader([&] {
        const ReadGate::Pass pass;
        entered.set_value();
        leave.get_future().wait();
        lastWriteInPassDone.store(true, std::memory_order_relaxed);
    });
    entered.get_future().wait();

    std::atomic<bool> waitEnded{false};
    bool sawTheWrite = false;
    std::thread waiter([&] {
        ReadGate::waitForReaders();
        sawTheWrite = lastWriteInPassDone.load(std::memory_order_relaxed);
        waitEnded.store(true);
    });
    // Only a broken gate lets the wait end meanwhile; the pause gives it the chance to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waitEnded.load()) << "the wait ended while a pass was held";
    leave.set_value();
    waiter.join();
    reader.join();
    EXPECT_TRUE(sawTheWrite) << "what the pass did before it was left is seen after the wait";
}

TEST(ReadGate, PassesKeptComingOnOtherThreadsDoNotHoldAWaitUp) {
    constexpr int kReaders = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<unsigned long> passesDuringWaits{0};
    std::atomic<bool> waiting{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            running.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                const ReadGate::Pass pass;
                if (waiting.load(std::memory_order_relaxed)) passesDuringWaits.fetch_add(1, std::memory_order_relaxed);
            }
        });
    while (running.load() < kReaders) std::this_thread::yield();
    // Waits that never ended would hang here until CTest's limit. Each reader is taking passes throughout.
    waiting.store(true);
    for (int i = 0; i < 200; ++i) ReadGate::waitForReaders();
    while (passesDuringWaits.load() == 0) std::this_thread::yield();
    waiting.store(false);
    stop.store(true);
    for (auto& reader : readers) reader.join();
}

TEST(ReadGate, ThreadsThatEndedLeaveNoPassBehind) {
    // Each thread takes a slot (or one an ended thread gave back) and leaves its pass before it ends.
    for (int i = 0; i < 20; ++i) std::thread([] { const ReadGate::Pass pass; }).join();
    auto wait = std::async(std::launch::async, [] { ReadGate::waitForReaders(); });
    EXPECT_EQ(wait.wait_for(60s), std::future_status::ready) << "a wait found a pass that no thread holds";
}

// A child of fork has only the thread that forked. A pass that another thread held at the fork is never left
// there, so a wait in the child must not count it; a pass of the forking thread itself is left in the child
// when that thread leaves it, and must be counted until then. Either way the gate goes on counting the
// passes of the child's own threads. Each case forks while its pass is held (a parent thread's, or the
// forking thread's), and the child waits within a bound: a hang is the fault.
TEST(ReadGate, AChildOfForkWaitsOnlyForItsOwnPasses) {
    enum class HeldBy { AnotherThread, TheForkingThread };
    for (const HeldBy heldBy : {HeldBy::AnotherThread, HeldBy::TheForkingThread}) {
        SCOPED_TRACE(heldBy == HeldBy::AnotherThread ? "a pass of another thread at the fork"
                                                     : "a pass of the forking thread at the fork");
        std::promise<void> entered;
        std::promise<void> leave;
        std::thread reader;
        std::optional<ReadGate::Pass> forkingThreadsPass;
        if (heldBy == HeldBy::AnotherThread) {
            reader = std::thread([&] {
                const ReadGate::Pass pass;
                entered.set_value();
                leave.get_future().wait();
            });
            entered.get_future().wait();
        } else {
            forkingThreadsPass.emplace();
        }
        ChildProcess child([&](const ChildChannel&) -> int {
            if (forkingThreadsPass) {
                // Its own pass is still counted: a wait on another thread ends only once it is left.
                std::atomic<bool> waitEnded{false};
                std::thread waiter([&] {
                    ReadGate::waitForReaders();
                    waitEnded = true;
                });
                std::this_thread::sleep_for(50ms);
                if (waitEnded) return 10;
                forkingThreadsPass.reset();
                waiter.join();
            }
            ReadGate::waitForReaders();
            // ThreadSanitizer ends a child that starts a thread after a fork made while other threads ran.
            if (kSanitizerEndsThreadsAfterAThreadedFork && heldBy == HeldBy::AnotherThread) return 0;
            // A pass of a thread of the child (which may take a slot a parent thread left) is still waited for.
            std::promise<void> childEntered;
            std::promise<void> childLeave;
            std::atomic<bool> childLeft{false};
            std::thread childReader([&] {
                const ReadGate::Pass pass;
                childEntered.set_value();
                childLeave.get_future().wait();
                childLeft = true;
            });
            childEntered.get_future().wait();
            std::thread releaser([&] {
                std::this_thread::sleep_for(50ms);
                childLeave.set_value();
            });
            ReadGate::waitForReaders();
            const bool waited = childLeft;
            releaser.join();
            childReader.join();
            return waited ? 0 : 11;
        });
        const auto result = child.finish(std::chrono::seconds(30));
        forkingThreadsPass.reset();
        if (reader.joinable()) {
            leave.set_value();
            reader.join();
        }
        EXPECT_FALSE(result.timedOut) << "the child's wait counted a pass that no thread of it will leave";
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
    }
}

}  // namespace
