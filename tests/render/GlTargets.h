#pragma once
// What the OpenGL drawing tests draw with: a framebuffer target of their own, a quad over the whole target
// and a camera that shows it as it is.

#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IRenderPass.h"
#include "render/IRenderTarget.h"
#include "render/IRenderingBackend.h"
#include "render/opengl/GlDraw.h"
#include "render/opengl/GlFunctions.h"
#include "render/opengl/GlObjects.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zirktest {

using Rgba = std::array<std::uint8_t, 4>;

// A target of the test: a framebuffer over an RGBA texture.
class FramebufferTarget : public Zirk::IRenderTarget {
public:
    FramebufferTarget(const std::shared_ptr<Zirk::Backend_OGL>& owner, int width, int height)
        : IRenderTarget(owner, false), size_(width, height), texture_(*owner) {
        Zirk::GlContext scope(*owner);
        texture_.generate();
        owner->bindTexture(Zirk::GlTextureType::Texture2D, texture_.glName());
        Zirk::GL::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        auto framebuffer = std::make_shared<Zirk::GlFramebufferResource>(*owner);
        framebuffer->generate();
        owner->bindFramebuffer(framebuffer->glName());
        Zirk::GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_.glName(), 0);
        EXPECT_EQ(Zirk::GL::glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        framebuffer_ = framebuffer;
    }
    glm::ivec2 size() override { return size_; }
    std::unique_ptr<Zirk::IRenderPass> createRenderPass() override {
        return std::make_unique<Zirk::GlRenderPass>(shared_from_this(), framebuffer_, nullptr);
    }
    GLuint framebufferName() const { return framebuffer_->glName(); }
    GLuint textureName() const { return texture_.glName(); }

private:
    glm::ivec2 size_;
    Zirk::GlTextureResource texture_;
    std::shared_ptr<Zirk::GlFramebufferResource> framebuffer_;
};

// A quad over the whole clip space; texture coordinate (0, 0) at the top left of the target.
inline std::shared_ptr<Zirk::IMesh> fullQuad(Zirk::IRenderingBackend& backend) {
    auto vertex = [](float x, float y, float u, float v) {
        return Zirk::Vertex{{x, y, 0.0f}, {u, v}, {u, v}, {u, v}, 1.0f};
    };
    return backend.createMesh({vertex(-1, -1, 0, 1), vertex(-1, 1, 0, 0), vertex(1, 1, 1, 0), vertex(1, -1, 1, 1)},
                              {0, 1, 2, 2, 3, 0});
}

// Identity view and projection over the whole target.
inline std::shared_ptr<Zirk::ICamera> wholeTargetCamera(Zirk::IRenderingBackend& backend) {
    const glm::mat4 identity(1.0f);
    auto camera = backend.createCamera(Util::Optional<glm::ivec4>(), &identity);
    camera->view = identity;
    return camera;
}

// The full quad showing `texture` with the PureTexture shader.
inline std::shared_ptr<Zirk::IEntity> texturedQuad(Zirk::IRenderingBackend& backend,
                                                   const std::shared_ptr<Zirk::ITexture>& texture) {
    auto entity = backend.createEntity();
    entity->setMesh(fullQuad(backend));
    entity->setTexture(texture);
    entity->setShader(Zirk::Shader::PureTexture);
    return entity;
}

// Reads the target's pixel at x and y counted from the top, given a glReadPixels of the linking program's GL.
template <class ReadPixels>
Rgba pixelAt(FramebufferTarget& target, ReadPixels readPixels, int x, int yFromTop) {
    const glm::ivec2 size = target.size();
    std::vector<std::uint8_t> all(static_cast<std::size_t>(size.x * size.y * 4));
    // Only the read binding changes, and it is put back: the back end tracks GL_FRAMEBUFFER as a whole.
    GLint reading = 0;
    Zirk::GL::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &reading);
    Zirk::GL::glBindFramebuffer(GL_READ_FRAMEBUFFER, target.framebufferName());
    readPixels(0, 0, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, all.data());
    Zirk::GL::glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(reading));
    const auto at = static_cast<std::size_t>(((size.y - 1 - yFromTop) * size.x + x) * 4);
    return {all[at], all[at + 1], all[at + 2], all[at + 3]};
}

}  // namespace zirktest
