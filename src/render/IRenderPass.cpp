/*
 * Keeps a pass's command list and frame timing. The constructor ties the pass to its target's back
 * end, and the add methods check that each command belongs to that back end before appending it in
 * drawing order.
 */
#include "render/IRenderPass.h"

#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IRenderTarget.h"
#include "RuntimeCommon/ErrorStream.h"

#include <algorithm>

namespace Zirk {
namespace {

constexpr std::int64_t kMaxFrameIntervalUs = 50000;

// Checks the target before the IBase base is built from its back end, so an empty target throws
// instead of being dereferenced.
std::shared_ptr<IRenderingBackend> backendOf(const std::shared_ptr<IRenderTarget>& target) {
    return NotNull<std::shared_ptr<IRenderTarget>>::check(target)->backend;
}

}  // namespace

IRenderPass::IRenderPass(std::shared_ptr<IRenderTarget> target)
    : IBase(backendOf(target)), target_(std::move(target)) {}

IRenderPass::~IRenderPass() = default;

void IRenderPass::addEntity(std::shared_ptr<IEntity> entity) {
    if (!entity) makeErrorStream("Null entity");
    if (!sameBackend(*entity)) makeErrorStream("Backend mismatch for entity");
    commands_.push_back(RenderCommand{nullptr, std::move(entity)});
}

void IRenderPass::addCamera(std::shared_ptr<ICamera> camera) {
    if (!camera) makeErrorStream("Null camera");
    if (camera->backend.get() != backend.get()) makeErrorStream("Backend mismatch for camera");
    commands_.push_back(RenderCommand{std::move(camera), nullptr});
}

void IRenderPass::clearCommands() { commands_.clear(); }

std::int64_t IRenderPass::updateFrameInterval(std::int64_t now) {
    const std::int64_t previous = lastFrameTime_;
    lastFrameTime_ = now;
    if (previous == 0) return 0;
    // Converts nanoseconds to microseconds and clamps the result: frames 16,666,667 ns apart give
    // 16666, and a 2 s stall gives 50000.
    return std::min((now - previous) / 1000, kMaxFrameIntervalUs);
}

}  // namespace Zirk
