#pragma once
// The registries of the handles the C interface has issued and not yet destroyed, one per handle kind. A
// handle is the address of its client object; the registries own no object, but they decide when one may
// be deleted: every call that passed the guard holds its handle's entry, and removing a handle waits until
// those calls have returned.
//
//   if (auto call = registry.beginCall(handle)) { ... use the object ... }     // what the guard does
//
//   if (!registry.beginRemoval(handle)) return refused;   // later calls are refused from here on
//   registry.completeRemoval(handle);                     // the calls in flight have returned
//   delete object;                                        // only now: a new object may take the address
//
// A child made by fork inherits the handles of its parent, whose objects depend on threads the child does
// not have: there they are refused (inherited()), and forgetInherited drops one without its object.

#include "api/ZirkTypes.h"

#include "platform/Forks.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace Zirk::api {

template <class Handle>
class HandleRegistry {
    // Per handle: the calls that passed (counted under the lock) and a balance that every returning call
    // lowers by one with a single atomic step. Before removal the balance is minus the calls returned;
    // beginning removal raises it by kRemovalBias plus the calls that passed, so from then on it stands at
    // kRemovalBias plus the calls in flight, and the call that brings it to kRemovalBias is the last.
    static constexpr std::int64_t kRemovalBias = std::int64_t{1} << 62;
    struct Entry {
        std::int64_t passed = 0;  // under the lock
        bool removing = false;    // under the lock
        bool inherited = false;   // under the lock: made by a process this one was forked from
        std::atomic<std::int64_t> balance{0};
    };

public:
    // A call's hold on a live handle; the handle's object is not deleted while one exists. Empty when the
    // handle was refused.
    class Call {
    public:
        Call(Call&& other) noexcept
            : registry_(other.registry_), balance_(other.balance_), inherited_(other.inherited_) {
            other.balance_ = nullptr;
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        Call& operator=(Call&&) = delete;
        ~Call() {
            if (balance_ == nullptr) return;
            // The entry may be gone as soon as the last call is out: nothing of it is touched afterwards.
            if (balance_->fetch_sub(1, std::memory_order_release) == kRemovalBias + 1) registry_->wakeRemovals();
        }
        explicit operator bool() const { return balance_ != nullptr; }
        // Refused because the handle was made before this process was forked from its maker.
        bool inherited() const { return inherited_; }
        // Whether the handle's removal has begun since this call passed.
        bool removalBegun() const { return balance_->load(std::memory_order_acquire) >= kRemovalBias; }

    private:
        friend class HandleRegistry;
        Call(HandleRegistry* registry, std::atomic<std::int64_t>* balance, bool inherited = false)
            : registry_(registry), balance_(balance), inherited_(inherited) {}

        HandleRegistry* registry_;
        std::atomic<std::int64_t>* balance_;
        bool inherited_;
    };

    // Null is never live and takes no lock.
    Call beginCall(const Handle* handle) {
        if (handle == nullptr) return Call(this, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(handle);
        if (found == entries_.end() || found->second.removing) return Call(this, nullptr);
        if (found->second.inherited) return Call(this, nullptr, true);
        ++found->second.passed;
        return Call(this, &found->second.balance);
    }

    // Makes `handle` live; a handle already entered stays as it is, even while it is being removed.
    void enter(const Handle* handle) {
        enterUnless(handle, [] { return false; });
    }
    // The same, unless `refused()`, asked under this registry's lock, holds; false then. For a handle that
    // dies with another: a removal that marks the other before it removes this one either finds the entry
    // or is seen by `refused`.
    template <class Refused>
    bool enterUnless(const Handle* handle, Refused refused) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (refused()) return false;
        entries_.try_emplace(handle);
        return true;
    }

    // Refuses every later call with `handle`; false when it is not live (never entered, removed, or being
    // removed by another caller), so that of concurrent removals exactly one goes on.
    bool beginRemoval(const Handle* handle) {
        if (handle == nullptr) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(handle);
        if (found == entries_.end() || found->second.removing || found->second.inherited) return false;
        markRemoving(found->second);
        return true;
    }

    // Drops an inherited handle at once; false when `handle` is not one. Its object must not be destroyed
    // (see freeInherited).
    bool forgetInherited(const Handle* handle) {
        if (handle == nullptr) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(handle);
        if (found == entries_.end() || !found->second.inherited) return false;
        entries_.erase(found);
        return true;
    }

    // The fork handlers' (platform/Forks.h): the lock is held across the fork, so the entries are whole;
    // in the child every entry is inherited, and the waits for calls of the parent's threads are not there.
    std::mutex& forkLock() { return mutex_; }
    void afterForkInChild() {
        for (auto& [handle, entry] : entries_) entry.inherited = true;
        win32::detail::renewInChild(removed_);
    }

    // Refuses later calls with `handle` (when beginRemoval did not already), waits until the calls that
    // passed before have returned, and forgets the handle; nothing when it is not entered or inherited. Only the caller
    // that removes the object may call it, once.
    void completeRemoval(const Handle* handle) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto found = entries_.find(handle);
        if (found == entries_.end() || found->second.inherited) return;
        Entry& entry = found->second;
        if (!entry.removing) markRemoving(entry);
        // Acquire: what the calls did to the object happens before the caller deletes it.
        removed_.wait(lock, [&] { return entry.balance.load(std::memory_order_acquire) == kRemovalBias; });
        entries_.erase(found);
    }

private:
    // Under the lock.
    static void markRemoving(Entry& entry) {
        entry.removing = true;
        entry.balance.fetch_add(kRemovalBias + entry.passed, std::memory_order_acq_rel);
    }

    void wakeRemovals() {
        // Taking the lock orders this wake-up after a removal's look at the balance, or after its wait began.
        { std::lock_guard<std::mutex> lock(mutex_); }
        removed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable removed_;
    // Node-based: a call holds its entry's balance by address while other handles come and go.
    std::map<const Handle*, Entry> entries_;
};

// Frees the memory of an object whose inherited handle was dropped, without running its destructor: that
// would wait for threads of the parent that do not exist here, and close what they may have left half
// changed. What the object holds (threads' stacks, sockets of the parent's connections, named objects) is
// left as inherited; the named objects go when the process ends.
template <class Interface>
void freeInherited(Interface* object) {
    Interface::operator delete(dynamic_cast<void*>(object));
}

// Made on first use and never destroyed, so that calls during process exit still find them.
HandleRegistry<Zirk_Headset>& headsetRegistry();
HandleRegistry<Zirk_ResearchHeadset>& researchHeadsetRegistry();
HandleRegistry<Zirk_Compositor>& compositorRegistry();

}  // namespace Zirk::api
