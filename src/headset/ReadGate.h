#pragma once
// Zirk::ReadGate: lets record reads use the headset's views without a lock or an atomic read-modify-write
// while other threads take views out and close them. A read holds a Pass while it looks up a view and
// copies from it; whoever takes a view out (so that no later read can find it) calls waitForReaders before
// closing it, and the wait ends once every read that might still have found that view has left.
//
// Each thread that reads has a slot of its own whose sequence number is odd while the thread holds a pass.
// A pass writes it with plain stores; the waiter pays for the ordering instead, with a process-wide
// barrier (FlushProcessWriteBuffers) between taking the views out and looking at the slots: a read that
// entered before the barrier shows up as odd, and one that entered after it finds the views already gone.

#include <atomic>
#include <cstdint>

namespace Zirk {

class ReadGate {
public:
    struct Slot {
        std::atomic<std::uint32_t> sequence{0};  // odd while its thread holds a pass
        std::atomic<bool> taken{false};
        Slot* next = nullptr;  // set before the slot joins the list, never changed afterwards
    };

    // Passes do not nest, and a thread that holds one never calls waitForReaders.
    class Pass {
    public:
        Pass() : slot_(currentSlot()) {
            const std::uint32_t entered = slot_->sequence.load(std::memory_order_relaxed) + 1;
            slot_->sequence.store(entered, std::memory_order_relaxed);
            // Only the compiler must keep the views' loads after this store; the waiter's barrier does the
            // rest.
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        ~Pass() {
            const std::uint32_t left = slot_->sequence.load(std::memory_order_relaxed) + 1;
            slot_->sequence.store(left, std::memory_order_release);
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        Slot* slot_;
    };

    // Returns once no pass that was held when the call began is held any more. The views must have been
    // taken out of their published places before the call.
    static void waitForReaders();

private:
    static Slot* currentSlot();
};

}  // namespace Zirk
