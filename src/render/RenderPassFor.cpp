/*
 * Asks the target for a pass, passes it through NotNull's check, then adds the camera and after it
 * the entity, and wraps any failure in a single error.
 */
#include "render/RenderPassFor.h"

#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IRenderPass.h"
#include "render/IRenderTarget.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/SystemUtils.h"

namespace Zirk {

std::unique_ptr<IRenderPass> createRenderPassFor(IRenderTarget& target, std::shared_ptr<ICamera> camera,
                                                 std::shared_ptr<IEntity> entity) {
    try {
        std::unique_ptr<IRenderPass> pass = NotNull<std::unique_ptr<IRenderPass>>::check(target.createRenderPass());
        if (camera) pass->addCamera(std::move(camera));
        if (entity) pass->addEntity(std::move(entity));
        return pass;
    } catch (...) {
        // Any exception from the target, the check or either add gets this prefix, and the partly
        // built pass is destroyed on the way out.
        makeErrorStream("Error creating render pass: ") << currentExceptionText();
    }
    return nullptr;  // not reached: the error stream throws
}

}  // namespace Zirk
