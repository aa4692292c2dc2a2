// ReadGate: a wait for readers ends only once every pass held when it began has been left, and passes that
// keep coming on other threads do not hold a wait up.
#include "headset/ReadGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using Zirk::ReadGate;
using namespace std::chrono_literals;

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
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> passes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const ReadGate::Pass pass;
                passes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    // Waits that never ended would hang here until CTest's limit.
    for (int i = 0; i < 200; ++i) ReadGate::waitForReaders();
    stop.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_GT(passes.load(), 0u);
}

TEST(ReadGate, ThreadsThatEndedLeaveNoPassBehind) {
    // Each thread takes a slot (or one an ended thread gave back) and leaves its pass before it ends.
    for (int i = 0; i < 20; ++i) std::thread([] { const ReadGate::Pass pass; }).join();
    auto wait = std::async(std::launch::async, [] { ReadGate::waitForReaders(); });
    EXPECT_EQ(wait.wait_for(60s), std::future_status::ready) << "a wait found a pass that no thread holds";
}

}  // namespace
