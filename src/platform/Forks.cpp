// One set of fork handlers for every lock of the stand-ins (platform/Forks.h).

#include "platform/Forks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace win32::detail {
namespace {

constexpr std::size_t kMaxParticipants = 64;
constexpr std::chrono::seconds kForkLockBound{2};

// Registered without a lock, so that a registration (in a library's initialiser, under the loader's lock)
// never waits for a fork: a slot is claimed, filled, then published.
struct Slot {
    ForkParticipant participant{};
    std::atomic<bool> published{false};
};
Slot slots[kMaxParticipants];
std::atomic<std::size_t> slotsClaimed{0};

// One fork at a time: glibc runs the prepare handlers of two forks at once. Taken first, let go last.
std::mutex forkInProgress;

// The parts the fork under way took part with, in the order their locks were taken (under forkInProgress).
struct Taken {
    const ForkParticipant* participant;
    bool locked;
};
Taken taken[kMaxParticipants];
std::size_t takenCount = 0;

bool lockWithinBound(std::mutex& lock) {
    const auto deadline = std::chrono::steady_clock::now() + kForkLockBound;
    std::chrono::microseconds pause{50};
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    return true;
}

void prepareForFork() {
    forkInProgress.lock();
    takenCount = 0;
    const std::size_t claimed = std::min(slotsClaimed.load(std::memory_order_acquire), kMaxParticipants);
    for (std::size_t i = 0; i < claimed; ++i)
        if (slots[i].published.load(std::memory_order_acquire)) taken[takenCount++] = {&slots[i].participant, false};
    std::stable_sort(taken, taken + takenCount, [](const Taken& a, const Taken& b) {
        return a.participant->order < b.participant->order;
    });
    for (std::size_t i = 0; i < takenCount; ++i) {
        const ForkParticipant& p = *taken[i].participant;
        if (p.lock != nullptr) {
            if (p.bounded) {
                taken[i].locked = lockWithinBound(*p.lock);
                if (!taken[i].locked) continue;
            } else {
                p.lock->lock();
                taken[i].locked = true;
            }
        }
        if (p.prepare != nullptr) p.prepare();
    }
}

// Inner locks first, as any nesting lets go.
void afterFork(bool child) {
    for (std::size_t i = takenCount; i-- > 0;) {
        const ForkParticipant& p = *taken[i].participant;
        if (p.lock != nullptr && !taken[i].locked) continue;
        if (const auto after = child ? p.child : p.parent) after();
        if (p.lock != nullptr) p.lock->unlock();
    }
    takenCount = 0;
    forkInProgress.unlock();
}

void afterForkInParent() { afterFork(false); }
void afterForkInChild() { afterFork(true); }

}  // namespace

bool takePartInForks(const ForkParticipant& participant) {
    static const bool handlersRegistered =
        ::pthread_atfork(prepareForFork, afterForkInParent, afterForkInChild) == 0;
    const std::size_t index = slotsClaimed.fetch_add(1, std::memory_order_relaxed);
    if (!handlersRegistered || index >= kMaxParticipants) {
        // A build that outgrew the table: a child could hang on this lock, so the process does not start.
        std::fprintf(stderr, "the stand-ins cannot keep a lock across fork (order %d)\n",
                     static_cast<int>(participant.order));
        std::abort();
    }
    slots[index].participant = participant;
    slots[index].published.store(true, std::memory_order_release);
    return true;
}

}  // namespace win32::detail
