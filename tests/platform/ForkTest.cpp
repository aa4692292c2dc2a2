// A child made by fork has only the thread that forked. Whatever lock of the stand-ins another thread of the
// parent held at that instant must not stay held in the child: the child of a threaded program closes what it
// inherits, makes, maps and closes new objects and ends, as docs/platform.md promises, and never hangs.

#include "PrivateFolderVerdict.h"
#include "WideText.h"

#include "platform/Events.h"
#include "platform/Forks.h"
#include "platform/FileMappings.h"
#include "platform/GuardedCopy.h"
#include "platform/Kernel.h"
#include "support/ChildProcess.h"
#include "support/PrivateSharedFolder.h"
#include "support/SanitizerRepetitions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace win32;
using platformtest::widened;
using zirktest::ChildChannel;
using zirktest::ChildOptions;
using zirktest::ChildProcess;

namespace {

constexpr DWORD kMappingSize = 4096;

// Threads that keep named events and mappings (each with a view) alive and keep remaking them, using them
// between (a set and a poll of each event, a guarded copy into each view), as the threads of a program that
// talks to its peers do: the stand-ins' handle, view, guard and hold tables are taken all the time.
class Storm {
public:
    static constexpr int kThreads = 4;
    static constexpr int kObjectsPerThread = 25;  // of each kind: 100 events and 100 mappings in all
    // Used far more often than remade, as objects that are talked through are: most of the threads' time
    // is then spent under the tables' locks, where a fork finds them.
    static constexpr int kUsesPerRemake = 100;

    Storm() {
        for (int t = 0; t < kThreads; ++t) threads_.emplace_back([this, t] { churn(t); });
    }
    ~Storm() {
        stop_.store(true);
        for (auto& thread : threads_) thread.join();
        for (auto& row : slots_)
            for (Slot& slot : row) release(slot.event.load(), slot.mapping.load(), slot.view.load());
    }
    Storm(const Storm&) = delete;
    Storm& operator=(const Storm&) = delete;

    // In a forked child: closes every handle and view it inherited from the threads. A value a thread had
    // just let go of before the fork is refused (6, 487), which is no concern here; only a hang is.
    void closeInherited() {
        for (auto& row : slots_)
            for (Slot& slot : row) release(slot.event.load(), slot.mapping.load(), slot.view.load());
    }

private:
    struct Slot {
        std::atomic<HANDLE> event{nullptr};
        std::atomic<HANDLE> mapping{nullptr};
        std::atomic<void*> view{nullptr};
    };

    static void release(HANDLE event, HANDLE mapping, void* view) {
        if (view != nullptr) UnmapViewOfFile(view);
        if (mapping != nullptr) CloseHandle(mapping);
        if (event != nullptr) CloseHandle(event);
    }

    void churn(int t) {
        long made = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            for (Slot& slot : slots_[t]) {
                const std::string name =
                    "zirktest." + std::to_string(::getpid()) + ".storm." + std::to_string(t) + "." + std::to_string(made++);
                const HANDLE event = CreateEventW(nullptr, 0, 0, widened(name).c_str());
                const HANDLE mapping =
                    CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, name.c_str());
                void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
                release(slot.event.exchange(event), slot.mapping.exchange(mapping), slot.view.exchange(view));
                use(t);
            }
        }
    }

    void use(int t) {
        for (int pass = 0; pass < kUsesPerRemake; ++pass) {
            for (Slot& slot : slots_[t]) {
                const HANDLE event = slot.event.load();
                void* view = slot.view.load();
                if (event != nullptr) {
                    SetEvent(event);
                    WaitForSingleObject(event, 0);
                }
                if (const ViewGuard* guard = view != nullptr ? guardOfView(view) : nullptr)
                    copyToView(*guard, view, "x", 1);
            }
        }
    }

    Slot slots_[kThreads][kObjectsPerThread];
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A child that makes, maps and closes an event and a mapping of its own: 0, or the step that failed.
int makeMapAndClose() {
    const std::string name = "zirktest." + std::to_string(::getpid()) + ".forked";
    const HANDLE event = CreateEventW(nullptr, 0, 0, widened(name).c_str());
    if (event == nullptr || !SetEvent(event) || WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return 10;
    const HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, name.c_str());
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    if (view == nullptr) return 11;
    std::memcpy(view, "made by the child", 18);
    if (!UnmapViewOfFile(view) || !CloseHandle(mapping) || !CloseHandle(event)) return 12;
    return 0;
}

}  // namespace

// Hundreds of forks of a program whose threads keep remaking and using their named objects, each child
// ending through exit (where the library lets go of what it still holds). A child that has not ended in far
// more time than its work takes is hung: it is killed and the test fails at once.
TEST(Fork, AChildOfAThreadedProgramClosesMakesMapsAndEndsWithoutHanging) {
    struct Mode {
        const char* what;
        int (*child)(Storm& storm);
    };
    const Mode modes[] = {
        {"the child closes every handle and view it inherited",
         [](Storm& storm) {
             storm.closeInherited();
             return 0;
         }},
        {"the child makes, maps and closes an event and a mapping", [](Storm&) { return makeMapAndClose(); }},
    };
    // Fewer forks under a sanitizer still run every path of the fork handlers under its checks, and the plain
    // build catches the hang.
    constexpr int kForksPerMode = zirktest::repetitions(150, 25, 10);
    constexpr std::chrono::seconds kHung{20};

    // Forks of a process this size with four busy threads are slow on a loaded machine of two cores.
    constexpr std::chrono::seconds kWholeRun{540};
    const auto run = zirktest::runWithPrivateSharedFolder([&](const ChildChannel& test) -> int {
        Storm storm;
        ChildOptions exiting;
        exiting.normalExit = true;
        for (int fork = 0; fork < kForksPerMode; ++fork) {
            for (const Mode& mode : modes) {
                ChildProcess child([&](const ChildChannel&) { return mode.child(storm); }, exiting);
                const auto result = child.finish(kHung);
                if (result.timedOut) {
                    test.sendText(std::string(mode.what) + ": fork " + std::to_string(fork) + " hung");
                    return 1;
                }
                if (!result.exited || result.exitCode != 0) {
                    test.sendText(std::string(mode.what) + ": fork " + std::to_string(fork) + " " + result.describe());
                    return 2;
                }
            }
        }
        return 0;
    }, kWholeRun);
    platformtest::expectPassed(run);
}

namespace {

// A pair of locks of the test: the outer one in the OpenGL library's place, the inner one in the handle
// table's.
struct LockPair {
    std::mutex outer, inner;
    std::atomic<bool> outerTakenForTheChild{false};
};
LockPair outerRegisteredFirst, innerRegisteredFirst;
std::atomic<bool> armed{false}, begun{false};

// Each pair in its own order of registration: the fork's order is the locks' order, whatever the order in
// which the parts registered.
bool registerLockPairs() {
    const auto outer = [](LockPair& pair, void (*child)()) {
        return detail::ForkParticipant{detail::ForkOrder::OpenGlContexts, &pair.outer, true, nullptr, nullptr, child};
    };
    const auto inner = [](LockPair& pair) {
        return detail::ForkParticipant{detail::ForkOrder::KernelHandles, &pair.inner};
    };
    return detail::takePartInForks(outer(outerRegisteredFirst, [] { outerRegisteredFirst.outerTakenForTheChild = true; })) &&
           detail::takePartInForks(inner(outerRegisteredFirst)) && detail::takePartInForks(inner(innerRegisteredFirst)) &&
           detail::takePartInForks(outer(innerRegisteredFirst, [] { innerRegisteredFirst.outerTakenForTheChild = true; })) &&
           // Registered after the library's handlers, so it runs before them.
           ::pthread_atfork([] { begun = armed.load(); }, nullptr, nullptr) == 0;
}

}  // namespace

// A fork takes a lock that is held while another is taken before that other (the OpenGL library's before the
// stand-ins', which its calls take), so it never waits for a thread that waits for the fork. Here a thread
// holds a lock in the OpenGL library's place and, once the fork has begun, takes one in the handle table's
// place: taken the other way round, the fork would hold the inner one while it waits for the outer one, and
// after its bound go on without it, leaving the child a lock held by a thread it does not have.
TEST(Fork, ALockHeldWhileAnotherIsTakenIsTakenFirst) {
    static const bool registered = registerLockPairs();
    ASSERT_TRUE(registered);

    for (LockPair* pair : {&outerRegisteredFirst, &innerRegisteredFirst}) {
        SCOPED_TRACE(pair == &outerRegisteredFirst ? "the outer lock registered first" : "the inner lock registered first");
        std::atomic<bool> holding{false}, forked{false};
        std::thread holder([&] {
            {
                std::lock_guard<std::mutex> holdOuter(pair->outer);
                holding = true;
                while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Long enough for a fork that takes the inner lock first to have taken it.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::lock_guard<std::mutex> holdInner(pair->inner);
            }
            // Still running at the fork, as a thread of a program is: not one that ended unjoined.
            while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        armed = true;
        ChildProcess child([pair](const ChildChannel&) { return pair->outerTakenForTheChild ? 0 : 1; });
        forked = true;
        const auto result = child.finish(std::chrono::seconds(20));
        armed = false;
        begun = false;
        holder.join();
        EXPECT_TRUE(result.exited && result.exitCode == 0)
            << "the fork went on without the outer lock: " << result.describe();
    }
}
