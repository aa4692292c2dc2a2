#pragma once
// Zirk::IRenderPass: an ordered list of camera and entity commands drawn into one target. Made by a
// target's createRenderPass or by createRenderPassFor.

#include "render/IBase.h"
#include "render/RenderTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Zirk {

class ICamera;
class IEntity;
class IRenderTarget;

// Exactly one of the two is set.
struct RenderCommand {
    std::shared_ptr<ICamera> camera;
    std::shared_ptr<IEntity> entity;
};

class IRenderPass : public IBase {
public:
    using TimingFunction = std::function<VSyncTimingInfo()>;

    // Releases the commands and the target.
    virtual ~IRenderPass();
    // Appends an entity command. Refuses an empty pointer ("Null entity") and an entity of another back end
    // ("Backend mismatch for entity"); a refusal leaves the commands unchanged.
    virtual void addEntity(std::shared_ptr<IEntity> entity);
    // Appends a camera command, which applies to the entity commands after it. Refuses an empty pointer
    // ("Null camera") and a camera of another back end ("Backend mismatch for camera").
    virtual void addCamera(std::shared_ptr<ICamera> camera);
    virtual void clearCommands();
    // Draws the commands: clears the whole target first when clearMode is 1; before the first camera the
    // view-projection is the identity and no viewport is set, so entities there draw through whatever
    // viewport the context already has. With wantTiming, answers a function that waits until the GPU has
    // finished this pass and then gives the frame's timing, or an empty function when the back end cannot
    // time it; without, an empty function.
    virtual TimingFunction render(std::int32_t clearMode, bool wantTiming) = 0;

    // Locks every lockable target the pass touches (its own, and the render textures its entities sample)
    // around render, and unlocks them all, also when rendering fails ("Rendering error: ..."). An unlock
    // that fails fails the execution too ("Rendering error: Unable to unlock texture: ..."), after all are
    // unlocked. With wantTiming the answer is never empty: a pass that gives no timing gets the default one
    // (a 10 ms pause), after one error line per pass.
    TimingFunction executeRenderPass(std::int32_t clearMode, bool wantTiming);
    // executeRenderPass with timing, then waits for the GPU to finish the pass.
    void executeAndWait(std::int32_t clearMode);

    // Stores `now` (steady clock, ns) as the pass's frame time and answers the microseconds since the
    // previous one: 0 for the first frame, at most 50000.
    std::int64_t updateFrameInterval(std::int64_t now);

    const std::shared_ptr<IRenderTarget>& target() const { return target_; }
    const std::vector<RenderCommand>& commands() const { return commands_; }

protected:
    // The pass belongs to the target's back end; an empty target throws the NotNull error.
    explicit IRenderPass(std::shared_ptr<IRenderTarget> target);

private:
    std::shared_ptr<IRenderTarget> target_;
    std::vector<RenderCommand> commands_;
    std::int64_t lastFrameTime_ = 0;
};

}  // namespace Zirk
