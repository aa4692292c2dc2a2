/*
 * Locks render targets into a fixed slot array and unlocks them in the same order. Filled slots
 * always form a prefix: add takes the first empty slot and unlockAll empties them all, so an empty
 * slot ends every scan.
 */
#include "render/common/LockCache.h"

#include "render/IRenderTarget.h"
#include "RuntimeCommon/ErrorStream.h"

namespace Zirk {

LockCache::~LockCache() { unlockAll(); }

Util::Optional<std::string> LockCache::unlockAll() noexcept {
    Util::Optional<std::string> firstFailure;
    for (IRenderTarget*& slot : slots_) {
        if (!slot) break;
        Util::Optional<std::string> failure = slot->renderTextureUnlock();
        slot = nullptr;
        if (failure && !firstFailure) firstFailure = std::move(failure);
    }
    return firstFailure;
}

void LockCache::add(IRenderTarget& target) {
    if (!target.lockable()) return;
    for (IRenderTarget*& slot : slots_) {
        if (slot == &target) return;
        if (!slot) {
            target.renderTextureLock();
            slot = &target;
            return;
        }
    }
    makeErrorStream("Ran out of lock cache space");
}

}  // namespace Zirk
