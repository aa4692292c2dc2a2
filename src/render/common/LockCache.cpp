#include "render/common/LockCache.h"

#include "render/IRenderTarget.h"
#include "RuntimeCommon/ErrorStream.h"

namespace Zirk {

LockCache::~LockCache() {
    for (IRenderTarget* target : slots_) {
        if (!target) break;
        target->renderTextureUnlock();
    }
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
