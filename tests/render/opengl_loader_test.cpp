// The OpenGL back end through the renderer's own function loader, on a WGL context of the system OpenGL
// library's stand-in: a textured quad drawn and read back, and the application's bindings given back.
#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/Image.h"
#include "render/opengl/Backend_OGL.h"
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/GlFunctions.h"

#include "platform/opengl32/Gdi.h"
#include "platform/Kernel.h"

#include "GlTargets.h"
#include "WglTestContext.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

using zirktest::FramebufferTarget;
using zirktest::Rgba;

// The application's context, borrowed by the back end.
class WglBackend : public Zirk::Backend_OGL {
public:
    // Initialises GL in the body, so it runs only once dc_ and context_ already hold the
    // application's handles.
    WglBackend(win32::HDC dc, win32::HGLRC context)
        : Backend_OGL(Zirk::GlBackendDesc{true, 0, 0, nullptr}), dc_(dc), context_(context) {
        initGlContext();
    }
    // Releases the back end's GL objects while this class and its handles still exist.
    ~WglBackend() override { releaseGlObjects(); }
    void PlatformMakeCurrent() override {
        // A failed wglMakeCurrent throws, so the back end never goes on in a context that is not
        // current.
        if (Zirk::GL::wglMakeCurrent(dc_, context_) != 1) throw std::runtime_error("wglMakeCurrent failed");
    }
    // Releasing and swapping do nothing: the borrowed context is left as the application has it.
    void platformReleaseCurrent() override {}
    void platformSwapBuffers() override {}

private:
    win32::HDC dc_;
    win32::HGLRC context_;
};

class GlLoaderTest : public ::testing::Test {
protected:
    // An export of OpenGL 1.1, which the loader's table does not list.
    template <class F>
    F export11(const char* name) {
        return zirktest::WglTestContext::libraryExport<F>(name);
    }

    void SetUp() override { ASSERT_NE(context, nullptr); }

    zirktest::WglTestContext application;
    // `application` is declared first, so it is built before these copies of its handles are
    // taken.
    win32::HDC dc = application.dc;
    win32::HGLRC context = application.context;
};

TEST_F(GlLoaderTest, ATexturedQuadIsDrawnAndTheApplicationsBindingsAreGivenBack) {
    // The application sets state that differs from the defaults: a bound texture, viewport (1, 2,
    // 3, 4) and unpack alignment 8. The checks after the block can then tell restored state from
    // reset state.
    GLuint applicationTexture = 0;
    Zirk::GL::glGenTextures(1, &applicationTexture);
    Zirk::GL::glBindTexture(GL_TEXTURE_2D, applicationTexture);
    Zirk::GL::glViewport(1, 2, 3, 4);
    Zirk::GL::glPixelStorei(GL_UNPACK_ALIGNMENT, 8);

    {
        // Made inside the block, so the back end, target and pass are all gone before the
        // application's state is checked.
        auto backend = std::make_shared<WglBackend>(dc, context);
        backend->CacheState();
        auto target = std::make_shared<FramebufferTarget>(backend, 2, 2);
        auto texture = backend->createTexture();
        Zirk::Image image(Zirk::kPixelFormatRGBA8, Zirk::ImageSize{2, 2}, 1);
        // A 2×2 RGBA image of red, green, blue and white, in that memory order. The reads expect
        // red at (0, 0) and white at (1, 1).
        const std::uint8_t pixels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
        std::memcpy(image.layer(0), pixels, sizeof pixels);
        texture->loadImage(image);
        auto pass = target->createRenderPass();
        pass->addCamera(zirktest::wholeTargetCamera(*backend));
        pass->addEntity(zirktest::texturedQuad(*backend, texture));
        pass->executeAndWait(0);
        auto readPixels = export11<void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels");
        ASSERT_NE(readPixels, nullptr);
        {
            Zirk::GlContext scope(*backend);
            EXPECT_EQ(zirktest::pixelAt(*target, readPixels, 0, 0), (Rgba{255, 0, 0, 255}));
            EXPECT_EQ(zirktest::pixelAt(*target, readPixels, 1, 1), (Rgba{255, 255, 255, 255}));
        }
        // Pairs with CacheState above and hands the application's bindings back.
        backend->RestoreState();
    }

    GLint value = -1;
    Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
    EXPECT_EQ(value, static_cast<GLint>(applicationTexture));
    GLint viewport[4] = {0, 0, 0, 0};
    Zirk::GL::glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ((std::array<GLint, 4>{viewport[0], viewport[1], viewport[2], viewport[3]}),
              (std::array<GLint, 4>{1, 2, 3, 4}));
    Zirk::GL::glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
    EXPECT_EQ(value, 8);
    // A binding of 0 means the target's framebuffer was not left bound.
    Zirk::GL::glGetIntegerv(GL_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(value, 0);
}

}  // namespace
