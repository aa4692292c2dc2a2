#pragma once
// The OpenGL back end on a Mesa context of the test's own: a small subclass fills the platform operations
// and counts them, and helpers read GL state straight from the context.

#include "render/opengl/Backend_OGL.h"

#include "GlTestFunctions.h"
#include "LeftPixelStore.h"
#include "support/LogCapture.h"
#include "support/OwnProcess.h"

#include <gtest/gtest.h>

#include <EGL/egl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zirktest {

// How many captured lines at `level` contain `part`.
inline int linesAt(const LogCapture& capture, LogSeverity level, const std::string& part) {
    int count = 0;
    for (const auto& line : capture.lines())
        if (line.level == level && line.text.find(part) != std::string::npos) ++count;
    return count;
}

class TestGlBackend : public Zirk::Backend_OGL {
public:
    TestGlBackend(EglTestContext& context, bool borrowed, std::int32_t width = 0, std::int32_t height = 0)
        : Backend_OGL(Zirk::GlBackendDesc{borrowed, width, height, nullptr}), context_(context) {
        initGlContext();
    }
    ~TestGlBackend() override { releaseGlObjects(); }

    void PlatformMakeCurrent() override {
        ++makeCurrentCalls;
        if (failNextMakeCurrent) {
            failNextMakeCurrent = false;
            throw std::runtime_error("make current refused");
        }
        context_.makeCurrent();
    }
    // The test's context stays current: the tests read it between scopes.
    void platformReleaseCurrent() override { ++releaseCalls; }
    void platformSwapBuffers() override { ++swapCalls; }

    int makeCurrentCalls = 0;
    int releaseCalls = 0;
    int swapCalls = 0;
    bool failNextMakeCurrent = false;

private:
    EglTestContext& context_;
};

// Straight from the system's GL, not through the back end (and not counted).
template <class F>
F testGl(const char* name) {
    auto address = reinterpret_cast<F>(eglGetProcAddress(name));
    if (!address) throw std::runtime_error(name);
    return address;
}

inline GLint glInteger(GLenum query) {
    GLint value = -12345;
    testGl<void(APIENTRY*)(GLenum, GLint*)>("glGetIntegerv")(query, &value);
    return value;
}

inline bool glEnabled(GLenum cap) {
    return testGl<GLboolean(APIENTRY*)(GLenum)>("glIsEnabled")(cap) == GL_TRUE;
}

// RGBA rows bottom-up, as GL reads them, of the framebuffer bound for reading.
inline std::vector<std::uint8_t> readPixels(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4));
    testGl<void(APIENTRY*)(GLenum, GLint)>("glPixelStorei")(GL_PACK_ALIGNMENT, 1);
    testGl<void(APIENTRY*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels")(
        0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// What an application may leave of the unpack state while the back end uploads: every parameter away from
// its initial value, and a pixel unpack buffer bound that is too small for any upload.
class LeftUnpackState {
public:
    LeftUnpackState() {
        for (const LeftPixelStoreParameter& p : kLeftPixelStore)
            if (p.unpack != GL_NONE) storei(p.unpack, p.left);
        testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenBuffers")(1, &buffer_);
        bindUnpackBuffer(buffer_);
        testGl<void(APIENTRY*)(GLenum, GLsizeiptr, const void*, GLenum)>("glBufferData")(
            GL_PIXEL_UNPACK_BUFFER, 4, nullptr, GL_STREAM_DRAW);
    }
    ~LeftUnpackState() {
        putBack();
        testGl<void(APIENTRY*)(GLsizei, const GLuint*)>("glDeleteBuffers")(1, &buffer_);
    }
    LeftUnpackState(const LeftUnpackState&) = delete;
    LeftUnpackState& operator=(const LeftUnpackState&) = delete;

    // The names of what is not as left.
    std::string changes() const {
        std::string changed;
        const auto add = [&changed](const std::string& name) { changed += (changed.empty() ? "" : ", ") + name; };
        for (const LeftPixelStoreParameter& p : kLeftPixelStore)
            if (p.unpack != GL_NONE && glInteger(p.unpack) != p.left) add(p.name);
        if (glInteger(GL_PIXEL_UNPACK_BUFFER_BINDING) != static_cast<GLint>(buffer_)) add("the unpack buffer");
        return changed;
    }
    // GL's initial state, so that the test reads and writes pixels as usual.
    void putBack() const {
        bindUnpackBuffer(0);
        for (const LeftPixelStoreParameter& p : kLeftPixelStore)
            if (p.unpack != GL_NONE) storei(p.unpack, p.initial);
    }

private:
    static void storei(GLenum name, GLint value) { testGl<void(APIENTRY*)(GLenum, GLint)>("glPixelStorei")(name, value); }
    static void bindUnpackBuffer(GLuint buffer) {
        testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindBuffer")(GL_PIXEL_UNPACK_BUFFER, buffer);
    }

    GLuint buffer_ = 0;
};

class GlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(context.valid()) << "no OpenGL: " << context.failure();
        resetGlCalls();
    }

    std::shared_ptr<TestGlBackend> makeBackend(bool borrowed, std::int32_t width = 0, std::int32_t height = 0) {
        readsOncePerProcess("the configuration");  // the back end reads its debug-output setting
        return std::make_shared<TestGlBackend>(context, borrowed, width, height);
    }

    EglTestContext context;
};

}  // namespace zirktest
