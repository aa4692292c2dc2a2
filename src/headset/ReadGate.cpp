#include "headset/ReadGate.h"

#include "platform/Forks.h"
#include "platform/Threads.h"

#include <chrono>
#include <thread>

namespace Zirk {
namespace {

// Every slot ever made, newest first. Slots are never freed (a waiter may be looking at one); a slot whose
// thread has ended is taken by the next thread that needs one.
std::atomic<ReadGate::Slot*> slots{nullptr};

constexpr int kYields = 64;

thread_local ReadGate::Slot* ownSlot = nullptr;

// Gives the thread's slot back when the thread ends.
struct SlotRelease {
    ~SlotRelease() {
        if (ownSlot == nullptr) return;
        ownSlot->taken.store(false, std::memory_order_release);
        ownSlot = nullptr;
    }
    bool armed = false;
};
thread_local SlotRelease slotRelease;

ReadGate::Slot* takeSlot() {
    for (ReadGate::Slot* slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        bool taken = false;
        if (!slot->taken.load(std::memory_order_relaxed) &&
            slot->taken.compare_exchange_strong(taken, true, std::memory_order_acq_rel))
            return slot;
    }
    auto* slot = new ReadGate::Slot;
    slot->taken.store(true, std::memory_order_relaxed);
    ReadGate::Slot* head = slots.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (!slots.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
    return slot;
}

// A child of fork has only the thread that forked: the slots of the parent's other threads are free in it,
// and a pass one of them held at the fork is never left there, so it is counted as left. The forking
// thread's own slot stays as it is: a pass it holds is left in the child too.
void freeOtherThreadsSlotsInChild() {
    for (ReadGate::Slot* slot = slots.load(std::memory_order_relaxed); slot != nullptr; slot = slot->next) {
        if (slot == ownSlot) continue;
        const std::uint32_t sequence = slot->sequence.load(std::memory_order_relaxed);
        if ((sequence & 1u) != 0) slot->sequence.store(sequence + 1, std::memory_order_relaxed);
        slot->taken.store(false, std::memory_order_relaxed);
    }
}

const bool readGateTakesPartInForks =
    win32::detail::renewInEveryChild(win32::detail::ForkOrder::ReadGate, freeOtherThreadsSlotsInChild);

}  // namespace

ReadGate::Slot* ReadGate::currentSlot() {
    if (ownSlot != nullptr) return ownSlot;
    ownSlot = takeSlot();
    slotRelease.armed = true;  // the first use on a thread arranges its release at the thread's end
    return ownSlot;
}

void ReadGate::waitForReaders() {
    win32::FlushProcessWriteBuffers();
    for (Slot* slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        const std::uint32_t seen = slot->sequence.load(std::memory_order_acquire);
        if ((seen & 1u) == 0) continue;
        // Held since before the barrier at the latest: it is left soon, after one record's copy. A reader
        // that is not running meanwhile is waited for with short sleeps rather than a busy loop.
        for (int looks = 0; slot->sequence.load(std::memory_order_acquire) == seen; ++looks) {
            if (looks < kYields)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
}

}  // namespace Zirk
