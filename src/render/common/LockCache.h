#pragma once
// LockCache: the lockable targets that one execution of a render pass has locked, each at most once. A fixed
// array, so executing a pass allocates nothing for locking; destroying the cache unlocks them all in the
// order they were locked.

#include "RuntimeCommon/Optional.h"

#include <array>
#include <cstddef>
#include <string>

namespace Zirk {

class IRenderTarget;

class LockCache {
public:
    // The most distinct lockable targets one execution can touch.
    static constexpr std::size_t kSlots = 20;

    LockCache() = default;
    ~LockCache();
    LockCache(const LockCache&) = delete;
    LockCache& operator=(const LockCache&) = delete;

    // Locks the target and keeps it, unless it is not lockable or already kept. Throws "Ran out of lock
    // cache space" when all slots hold other targets; a lock that fails keeps nothing.
    void add(IRenderTarget& target);
    // Unlocks the kept targets in the order they were locked and forgets them, every one also after a
    // failure. Answers the text of the first unlock that failed (each failure is logged by its unlock),
    // nothing when all succeeded.
    Util::Optional<std::string> unlockAll() noexcept;

private:
    std::array<IRenderTarget*, kSlots> slots_{};
};

}  // namespace Zirk
