#include "render/opengl/GlDraw.h"

#include "render/ICamera.h"
#include "render/opengl/GlFunctions.h"
#include "render/opengl/GlShaderProgram.h"
#include "platform/Forks.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include <glm/gtc/type_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace Zirk {

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A pass in an application's context that no caller bracketed with CacheState and RestoreState puts back
// itself what it changed of the application's state (also on failure).
class StatePutBack {
public:
    explicit StatePutBack(Backend_OGL& backend)
        : backend_(backend), armed_(backend.borrowedContext() && !backend.stateCached()) {
        if (armed_) backend_.CacheState();
    }
    ~StatePutBack() {
        if (!armed_) return;
        try {
            backend_.RestoreState();
        } catch (...) {
            LogLine(LogSeverity::Error, "Error restoring the application's rendering state: ")
                << currentExceptionText();
        }
    }
    StatePutBack(const StatePutBack&) = delete;
    StatePutBack& operator=(const StatePutBack&) = delete;

private:
    Backend_OGL& backend_;
    bool armed_;
};

// Held around each draw of every OpenGL back end of the process, so that they draw one at a time. A draw
// may build the back end's program and make Mesa compile it, and Mesa stores both in its shader cache
// through writer threads it adds while stores queue up: back ends in several contexts drawing for the first
// time at once (each compositor's first submit) would leave it several, and from then on every child the
// process forks hangs or crashes if it ends through exit, in Mesa's exit handler, which acts on them.
std::mutex& drawLock() {
    static auto* lock = new std::mutex;  // never destroyed: a fork may take it after this library went
    return *lock;
}

// Held around calls into the driver: a fork waits for a draw under way (at most the bound), so that its
// child does not inherit the locks of a compile the driver was in the middle of.
const bool drawLockTakesPartInForks =
    win32::detail::takePartInForks({win32::detail::ForkOrder::OpenGlDraws, &drawLock(), true});

void walkChildren(Backend_OGL& backend, const IEntity& parent, const glm::mat4& parentMvp) {
    for (const auto& child : parent.children()) {
        const glm::mat4 mvp = parentMvp * child->transform().model;
        if (child->visibility() == IEntity::kVisible) GlRenderPass::drawGlEntity(backend, *child, mvp);
        if (child->visibility() == IEntity::kVisible || child->visibility() == IEntity::kChildrenOnly)
            walkChildren(backend, *child, mvp);
    }
}

}  // namespace

GlEntity::GlEntity(std::shared_ptr<IRenderingBackend> owner) : IEntity(std::move(owner)) {}
GlEntity::~GlEntity() = default;

GlRenderPass::GlRenderPass(std::shared_ptr<IRenderTarget> target, std::shared_ptr<GlFramebufferResource> framebuffer,
                           std::function<void()> present)
    : IRenderPass(std::move(target)),
      Base_OGL(static_cast<const IRenderPass&>(*this)),
      framebuffer_(std::move(framebuffer)),
      present_(std::move(present)) {}

GlRenderPass::~GlRenderPass() = default;

void GlRenderPass::drawGlEntity(Backend_OGL& backend, IEntity& entity, const glm::mat4& modelViewProjection) {
    auto* mesh = dynamic_cast<Mesh_OGL*>(entity.mesh().get());
    if (!mesh) return;
    std::lock_guard<std::mutex> oneAtATime(drawLock());
    GlState& state = backend.renderState();
    if (entity.blendMode() == IEntity::kBlendOpaque) {
        state.blendEnabled = false;
    } else if (entity.blendMode() == IEntity::kBlendAlpha) {
        state.blendSrc = state.blendSrcAlpha = GL_SRC_ALPHA;
        state.blendDst = state.blendDstAlpha = GL_ONE_MINUS_SRC_ALPHA;
        state.blendEquation = state.blendEquationAlpha = GL_FUNC_ADD;
        state.blendEnabled = true;
    }
    glm::vec2 textureSize(1024.0f, 1024.0f);
    bool rectangle = false;
    if (auto* texture = dynamic_cast<Texture_OGL*>(entity.texture().get())) {
        texture->select();
        const glm::ivec2 size = texture->size();
        textureSize = glm::vec2(static_cast<float>(size.x), static_cast<float>(size.y));
        rectangle = texture->type() == GlTextureType::Rectangle;
    }
    backend.useShaderProgram(entity.shader(), rectangle);
    mesh->select();
    backend.applyState(state);

    const auto& variant = backend.currentProgram()->variant(rectangle);
    if (variant.uMvp >= 0) backend.setUniformMatrix(variant.uMvp, glm::value_ptr(modelViewProjection));
    if (variant.uTexSize >= 0) backend.setUniformVec2(variant.uTexSize, textureSize.x, textureSize.y);
    if (variant.uColor >= 0) {
        const glm::vec4& c = entity.color();
        backend.setUniformVec4(variant.uColor, c.r, c.g, c.b, c.a);
    }
    if (variant.uTex >= 0) {
        // The texture was bound on the unit the application left active, which need not be unit 0.
        GL::glUniform1i(variant.uTex, static_cast<GLint>(backend.activeTextureUnit()));
    }
    mesh->draw();
}

void GlRenderPass::drawCommands(std::int32_t clearMode) {
    Backend_OGL& gl = glBackend();
    GlState& state = gl.renderState();
    if (!framebuffer_) makeErrorStream("null id");
    state.framebuffer = static_cast<std::int32_t>(framebuffer_->glName());
    if (clearMode == kClearModeClear) {
        gl.applyState(state);
        const glm::vec4& c = target()->clearColor();
        GL::glClearColor(c.r, c.g, c.b, c.a);
        GL::glClear(GL_COLOR_BUFFER_BIT);
    }

    const glm::ivec2 size = target()->size();
    glm::mat4 viewProjection(1.0f);
    glm::ivec4 lastViewport(0, 0, 0, 0);
    for (const RenderCommand& command : commands()) {
        if (command.camera) {
            const ICamera& camera = *command.camera;
            viewProjection = camera.projection * camera.view;
            glm::ivec4 rect(0, 0, size.x, size.y);
            if (camera.viewport) {
                const glm::ivec4& v = *camera.viewport;
                // The camera's rectangle has its origin at the top left, GL's at the bottom left.
                rect = glm::ivec4(v.x, size.y - v.w, v.z, size.y - v.y);
            }
            if (rect != lastViewport) {
                lastViewport = rect;
                state.viewport = {static_cast<float>(rect.x), static_cast<float>(rect.y),
                                  static_cast<float>(rect.z - rect.x), static_cast<float>(rect.w - rect.y)};
            }
        } else if (command.entity) {
            IEntity& entity = *command.entity;
            const glm::mat4 mvp = viewProjection * entity.transform().model;
            if (entity.visibility() == IEntity::kVisible) drawGlEntity(gl, entity, mvp);
            if (entity.visibility() == IEntity::kVisible || entity.visibility() == IEntity::kChildrenOnly)
                walkChildren(gl, entity, mvp);
        }
    }
}

IRenderPass::TimingFunction GlRenderPass::render(std::int32_t clearMode, bool wantTiming) {
    Backend_OGL& gl = glBackend();
    GlContext scope(gl);
    {
        gl.prepareDraw();
        const StatePutBack putBack(gl);
        drawCommands(clearMode);
        // An error of the draw is never taken for a frame drawn.
        gl.throwGlErrors("the renderer's draw");
    }
    if (present_) {
        present_();
        if (!wantTiming) return nullptr;
        const std::int64_t now = steadyNowNs();
        const VSyncTimingInfo timing{now, updateFrameInterval(now)};
        return [timing] { return timing; };
    }
    if (!wantTiming) return nullptr;
    std::shared_ptr<IFence> fence = std::make_shared<Fence_OGL>(std::static_pointer_cast<Backend_OGL>(
        gl.shared_from_this()));
    return [this, fence] {
        fence->wait();
        const std::int64_t now = steadyNowNs();
        return VSyncTimingInfo{now, updateFrameInterval(now)};
    };
}

GlBackbuffer::GlBackbuffer(const std::shared_ptr<Backend_OGL>& owner, glm::ivec2 size)
    : IRenderTarget(owner, false),
      size_(size),
      framebuffer_(std::make_shared<GlFramebufferResource>(*owner, 0, true)) {
    Backend_OGL* gl = owner.get();
    present_ = [gl] { gl->platformSwapBuffers(); };
}

GlBackbuffer::~GlBackbuffer() = default;

glm::ivec2 GlBackbuffer::size() { return size_; }

std::unique_ptr<IRenderPass> GlBackbuffer::createRenderPass() {
    return std::make_unique<GlRenderPass>(shared_from_this(), framebuffer_, present_);
}

}  // namespace Zirk
