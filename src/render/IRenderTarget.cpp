/*
 * Implements the lock state of render targets. renderTextureLock and renderTextureUnlock check
 * lockability and pairing, call the back end's platform hooks and keep locked_ in step with them;
 * the base hooks do nothing.
 */
#include "render/IRenderTarget.h"

#include "render/IRenderPass.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

namespace Zirk {

IRenderTarget::IRenderTarget(std::shared_ptr<IRenderingBackend> owner, bool isLockable)
    : IBase(std::move(owner)), lockable_(isLockable) {}

IRenderTarget::~IRenderTarget() {
    if (locked_) LogLine(LogSeverity::Warning, "RenderTexture destructed while locked!");
}

void IRenderTarget::setClearColor(const glm::vec4& color) { clearColor_ = color; }

void IRenderTarget::platformLock() {}

void IRenderTarget::platformUnlock() {}

glm::ivec4 IRenderTarget::fullViewport() {
    const glm::ivec2 extent = size();
    return glm::ivec4(0, 0, extent.x, extent.y);
}

void IRenderTarget::renderTextureLock() {
    if (!lockable_) makeErrorStream("lock called on wrong item");
    if (locked_) makeErrorStream("lock called multiple times on rendertexture");
    // platformLock runs before locked_ is set, so a throwing lock leaves the target unlocked and a
    // later lock is still allowed.
    platformLock();
    locked_ = true;
}

Util::Optional<std::string> IRenderTarget::renderTextureUnlock() noexcept {
    try {
        if (!lockable_) makeErrorStream("unlock called on wrong item");
        if (!locked_) makeErrorStream("unlock called without lock");
        // Cleared before platformUnlock, so even a failing platform unlock leaves the target
        // counted as unlocked and lets a later lock succeed.
        locked_ = false;
        platformUnlock();
        return {};
    } catch (...) {
        std::string failure = currentExceptionText();
        LogLine(LogSeverity::Error, "Unable to unlock texture: ") << failure;
        return failure;
    }
}

}  // namespace Zirk
