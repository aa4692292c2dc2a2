#pragma once
// Zirk::IRenderTarget: anything a render pass can draw into.
//
// Targets whose memory belongs to another graphics API are lockable: while the renderer draws into one or
// samples it, it must be locked for this API, and unlocked afterwards so that the owning API can use it
// again. executeRenderPass locks and unlocks every such target it touches.

#include "render/IBase.h"

#include "RuntimeCommon/Optional.h"

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <memory>
#include <string>

namespace Zirk {

class IRenderPass;

class IRenderTarget : public IBase, public std::enable_shared_from_this<IRenderTarget> {
public:
    // Logs "RenderTexture destructed while locked!" when still locked, without unlocking.
    virtual ~IRenderTarget();
    // The colour a pass rendered with clear mode 1 clears to; (1, 1, 1, 1) until set.
    virtual void setClearColor(const glm::vec4& color);
    // Width and height in pixels.
    virtual glm::ivec2 size() = 0;
    virtual std::unique_ptr<IRenderPass> createRenderPass() = 0;

protected:
    // The back end's steps of renderTextureLock and renderTextureUnlock; nothing here.
    virtual void platformLock();
    virtual void platformUnlock();

public:
    // (0, 0, width, height): the whole target as a (left, top, right, bottom) rectangle.
    glm::ivec4 fullViewport();

    // Throws "lock called on wrong item" for a target that is not lockable and "lock called multiple times
    // on rendertexture" for a locked one; a failing platform lock leaves the target unlocked.
    void renderTextureLock();
    // Never throws: misuse and a failing platform unlock are logged ("Unable to unlock texture: ..."), and
    // the target counts as unlocked afterwards either way. Answers the failure's text (what follows the
    // prefix), nothing when the unlock succeeded: what was drawn into the target may not have reached its
    // owner, and the caller may fail what depended on it.
    Util::Optional<std::string> renderTextureUnlock() noexcept;

    bool lockable() const { return lockable_; }
    bool locked() const { return locked_; }
    const glm::vec4& clearColor() const { return clearColor_; }

protected:
    IRenderTarget(std::shared_ptr<IRenderingBackend> owner, bool isLockable);

private:
    const bool lockable_;
    bool locked_ = false;
    glm::vec4 clearColor_{1.0f, 1.0f, 1.0f, 1.0f};
};

}  // namespace Zirk
