#pragma once
// How the OpenGL back end draws: its entity, its render pass and the render target of its window's back
// buffer (the default framebuffer).

#include "render/IEntity.h"
#include "render/IRenderPass.h"
#include "render/IRenderTarget.h"
#include "render/opengl/GlObjects.h"

#include <glm/mat4x4.hpp>

#include <functional>
#include <memory>

namespace Zirk {

class GlEntity : public IEntity {
public:
    explicit GlEntity(std::shared_ptr<IRenderingBackend> owner);
    ~GlEntity() override;
};

class GlRenderPass : public IRenderPass, public Base_OGL {
public:
    // `present` is empty for a pass that draws into a texture.
    GlRenderPass(std::shared_ptr<IRenderTarget> target, std::shared_ptr<GlFramebufferResource> framebuffer,
                 std::function<void()> present);
    ~GlRenderPass() override;

    // Draws without the application's face culling and scissor test, which are put back afterwards.
    TimingFunction render(std::int32_t clearMode, bool wantTiming) override;

    // Draws one entity (not its children) with its model-view-projection.
    static void drawGlEntity(Backend_OGL& backend, IEntity& entity, const glm::mat4& modelViewProjection);

private:
    void drawCommands(std::int32_t clearMode);

    std::shared_ptr<GlFramebufferResource> framebuffer_;
    std::function<void()> present_;
};

class GlBackbuffer : public IRenderTarget {
public:
    GlBackbuffer(const std::shared_ptr<Backend_OGL>& owner, glm::ivec2 size);
    ~GlBackbuffer() override;

    glm::ivec2 size() override;
    // Its passes present the frame by swapping the window's buffers.
    std::unique_ptr<IRenderPass> createRenderPass() override;

private:
    glm::ivec2 size_;
    std::shared_ptr<GlFramebufferResource> framebuffer_;
    std::function<void()> present_;
};

}  // namespace Zirk
