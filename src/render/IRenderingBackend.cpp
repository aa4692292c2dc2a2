/*
 * Gives the base defaults of a back end: no device, no back buffer, false for both reserved
 * queries, and one camera factory for every back end.
 */
#include "render/IRenderingBackend.h"

#include "render/ICamera.h"
#include "render/IRenderTarget.h"

namespace Zirk {

IRenderingBackend::IRenderingBackend(RenderingBackendDesc desc)
    : graphicsApi(desc.graphicsApi), window_(std::move(desc.window)) {}

IRenderingBackend::~IRenderingBackend() = default;

void* IRenderingBackend::device() { return nullptr; }

std::shared_ptr<ICamera> IRenderingBackend::createCamera(Util::Optional<glm::ivec4> viewport,
                                                         const glm::mat4* projection) {
    // shared_from_this needs the back end to be owned by a shared_ptr already; the camera then
    // keeps it alive.
    return std::make_shared<ICamera>(shared_from_this(), std::move(viewport), projection);
}

bool IRenderingBackend::firstReservedQuery() { return false; }

bool IRenderingBackend::secondReservedQuery() { return false; }

IWindow* IRenderingBackend::window() { return window_.get(); }

std::shared_ptr<IRenderTarget> IRenderingBackend::getBackbuffer() { return nullptr; }

}  // namespace Zirk
