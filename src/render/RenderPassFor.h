#pragma once
// createRenderPassFor: a new pass of a target with a camera and then an entity already added.

#include <memory>

namespace Zirk {

class ICamera;
class IEntity;
class IRenderPass;
class IRenderTarget;

// Either pointer may be empty; it is then not added. Every failure is rethrown as "Error creating render
// pass: " followed by its text.
std::unique_ptr<IRenderPass> createRenderPassFor(IRenderTarget& target, std::shared_ptr<ICamera> camera,
                                                 std::shared_ptr<IEntity> entity);

}  // namespace Zirk
