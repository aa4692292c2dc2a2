#include "render/d3d11/D3D11RenderPass.h"

#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IFence.h"
#include "render/IRenderTarget.h"
#include "render/d3d11/Backend_D3D.h"
#include "render/d3d11/Entity_D3D.h"
#include "RuntimeCommon/ErrorStream.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <chrono>
#include <cstdint>

namespace Zirk {

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// (left, top, right, bottom) as a viewport. Depth range 0 to 0: passes bind no depth buffer.
win32::D3D11_VIEWPORT viewportOf(const glm::ivec4& rect) {
    return win32::D3D11_VIEWPORT{static_cast<float>(rect.x),
                                 static_cast<float>(rect.y),
                                 static_cast<float>(std::int64_t{rect.z} - rect.x),
                                 static_cast<float>(std::int64_t{rect.w} - rect.y),
                                 0.0f,
                                 0.0f};
}

// Entities of the pass's back end are this back end's entities; anything else is refused, not cast blindly.
Entity_D3D& ownEntity(const IRenderPass& pass, IEntity& entity) {
    auto* own = dynamic_cast<Entity_D3D*>(&entity);
    if (!own || !own->sameBackend(pass)) makeErrorStream("Entity is not an entity of the pass's Direct3D 11 back end");
    return *own;
}

}  // namespace

D3D11RenderPass::D3D11RenderPass(std::shared_ptr<IRenderTarget> target,
                                 win32::ComRef<win32::ID3D11RenderTargetView> view)
    : IRenderPass(target), Base_D3D(d3dBackendOf(*target)), targetView_(std::move(view)) {}

D3D11RenderPass::~D3D11RenderPass() { targetView_.Reset(); }

win32::ComRef<win32::ID3D11RenderTargetView> D3D11RenderPass::renderTargetView() { return targetView_; }

void D3D11RenderPass::drawCommands(std::int32_t clearMode) {
    // Held for the whole pass, so a view answered by renderTargetView cannot go away while it is bound.
    win32::ComRef<win32::ID3D11RenderTargetView> view = targetView_ ? targetView_ : renderTargetView();
    if (!view) makeErrorStream("No render target view to draw into");

    win32::ID3D11RenderTargetView* const views[] = {view.Get()};
    d3dContext->OMSetRenderTargets(1, views, nullptr);
    // The application's rasterizer state may cull back faces or cut the target down to a scissor rectangle;
    // the pass draws without either. The application's own state is put back by RestoreState.
    d3dContext->RSSetState(d3dBackendOf(*this).passRasterizerState());

    if (clearMode == kClearModeClear) {
        const glm::vec4& c = target()->clearColor();
        const float color[4] = {c.r, c.g, c.b, c.a};
        d3dContext->ClearRenderTargetView(view.Get(), color);
    }

    const glm::ivec2 size = target()->size();
    glm::mat4 viewProjection(1.0f);
    const glm::mat4 identity(1.0f);
    // Starts empty, so a camera whose rectangle is empty never sets a viewport.
    glm::ivec4 lastViewport(0, 0, 0, 0);

    for (const RenderCommand& command : commands()) {
        if (command.camera) {
            const ICamera& camera = *command.camera;
            viewProjection = camera.projection * camera.view;
            const glm::ivec4 rect = camera.viewport ? *camera.viewport : glm::ivec4(0, 0, size.x, size.y);
            if (rect != lastViewport) {
                lastViewport = rect;
                const win32::D3D11_VIEWPORT viewport = viewportOf(rect);
                d3dContext->RSSetViewports(1, &viewport);
            }
        } else if (command.entity) {
            ownEntity(*this, *command.entity).draw(identity, viewProjection);
        }
    }
}

IRenderPass::TimingFunction D3D11RenderTexturePass::render(std::int32_t clearMode, bool wantTiming) {
    drawCommands(clearMode);
    if (!wantTiming) return nullptr;

    std::shared_ptr<IFence> fence = d3dBackendOf(*this).createFence();
    if (!fence) {
        // The back end has logged why. Without a fence there is nothing to wait on: the drawing is sent to the
        // GPU now and the frame is timed as finished when the function is called, instead of falling back to
        // the executor's fixed pause on every frame.
        d3dContext->Flush();
    }
    return [this, fence] {
        if (fence) fence->wait();
        const std::int64_t now = steadyNowNs();
        return VSyncTimingInfo{now, updateFrameInterval(now)};
    };
}

}  // namespace Zirk
