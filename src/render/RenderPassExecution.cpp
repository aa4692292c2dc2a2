// executeRenderPass and executeAndWait: the locking and timing policy around every back end's render.
#include "render/IRenderPass.h"

#include "render/IEntity.h"
#include "render/IRenderTarget.h"
#include "render/ITexture.h"
#include "render/common/DefaultVSyncTiming.h"
#include "render/common/LockCache.h"
#include "render/common/PassWarnings.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/SystemUtils.h"
#include "RuntimeCommon/TypeName.h"

namespace Zirk {
namespace {

void lockTextureOf(LockCache& locks, const IEntity& entity) {
    if (!entity.texture()) return;
    if (IRenderTarget* owner = entity.texture()->owningRenderTarget()) locks.add(*owner);
}

// Entities form trees (addChild refuses cycles), so the walk ends.
void lockEntityTree(LockCache& locks, const IEntity& entity) {
    lockTextureOf(locks, entity);
    for (const auto& child : entity.children()) lockEntityTree(locks, *child);
}

}  // namespace

IRenderPass::TimingFunction IRenderPass::executeRenderPass(std::int32_t clearMode, bool wantTiming) {
    try {
        LockCache locks;
        locks.add(*target_);
        for (const RenderCommand& command : commands_)
            if (command.entity) lockEntityTree(locks, *command.entity);

        TimingFunction timing = render(clearMode, wantTiming);
        if (wantTiming && !timing) {
            warnOncePerPass(PassWarning::NoVsync, *this,
                            "No vsync available in " + demangledTypeName(typeid(*this)) +
                                ", things will not go smoothly.");
            timing = [this] { return defaultVSyncTiming(*this); };
        } else if (!wantTiming && timing) {
            warnOncePerPass(PassWarning::NeedlessFence, *this, "Backend returned needless fence");
            timing = nullptr;
        }
        // An unlock is where a shared target's pixels go to its owner: one that failed loses the drawing.
        if (const auto failure = locks.unlockAll()) makeErrorStream("Unable to unlock texture: ") << *failure;
        return timing;
    } catch (...) {
        // The lock cache has unlocked everything by now.
        makeErrorStream("Rendering error: ") << currentExceptionText();
    }
    return nullptr;  // not reached: the error stream throws
}

void IRenderPass::executeAndWait(std::int32_t clearMode) { executeRenderPass(clearMode, true)(); }

}  // namespace Zirk
