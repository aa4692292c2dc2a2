// Frame submission of an application drawing with OpenGL (Mesa through the system OpenGL library's
// stand-in), against the fake compositor, which reads the eyes' shared Direct3D 11 textures.
#include "compositor/SubmissionFixture.h"

#include "WglTestContext.h"

#include "platform/opengl32/Wgl.h"
#include "support/ApplicationGlContext.h"

#include <EGL/egl.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using zirktest::SubmissionFixture;

class GlSubmission : public SubmissionFixture, public ::testing::Test {
protected:
    // The client's back end lives on the application's context: it goes first.
    ~GlSubmission() override { client.reset(); }

    // The side-by-side image in a GL texture.
    static GLuint applicationTexture() {
        return zirktest::applicationGlTexture(2 * kEye, kEye, sideBySideTopRowFirst(), GL_LINEAR);
    }

    zirktest::WglTestContext application;
    GLuint texture = applicationTexture();
    Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};
};

// The compositor sees the application's image upright, each eye its half, with the pose and frame numbers
// submitted; the GL fence is waited on at once, so the frame is complete when SubmitGroup returns.
TEST_F(GlSubmission, CompositorReadsTheApplicationsImageUpright) {
    startWithLayer();
    GLint boundBefore = -1;
    Zirk::GL::glBindTexture(GL_TEXTURE_2D, texture);
    Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundBefore);

    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 1);
    GLint boundAfter = -1;
    Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundAfter);
    EXPECT_EQ(boundAfter, boundBefore) << "the application's binding is put back";

    const auto frame = compositor.readCompletedFrame(guid);
    for (const auto& eye : frame.eyes) expectPose(eye.pose, pose);
    EXPECT_EQ(frame.eyes[0].frameNumber, 1u);
    EXPECT_EQ(frame.eyes[1].frameNumber, 2u);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));

    // Again into the other buffer.
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 0);
    const auto second = compositor.readCompletedFrame(guid);
    EXPECT_EQ(second.completedBuffer, 1);
    EXPECT_EQ(second.eyes[1].frameNumber, 4u);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));
}

// A GL texture is never checked against the headset's adapter.
TEST_F(GlSubmission, AdapterIsNotCheckedForOpenGl) {
    compositor.setAdapterLuid(0x1234, 0);
    startWithLayer();
    EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Client running on incorrect GPU for headset."), 0u);
}

// An application that made its context itself, through EGL or GLX as Linux applications do: its frames reach
// the compositor upright, and its context, surfaces and texture binding are as before after each submission.
// When it destroys its context and makes another, a compositor client made on the new one submits too.
class AppContextSubmission : public SubmissionFixture, public ::testing::TestWithParam<zirktest::AppGlApi> {
protected:
    void SetUp() override {
        if (GetParam() == zirktest::AppGlApi::Glx) {
            xServer = std::make_unique<zirktest::XvfbServer>();
            if (!xServer->running()) GTEST_SKIP() << "no X server for GLX: " << xServer->whyNotRunning();
        }
        makeApplication();
    }
    // The client's back end lives on the application's context: it goes first.
    void TearDown() override {
        client.reset();
        application.reset();
        xServer.reset();
    }

    void makeApplication() {
        application = std::make_unique<zirktest::ApplicationGlContext>(GetParam(),
                                                                       xServer ? xServer->display() : std::string());
        ASSERT_EQ(application->error(), "");
        texture = zirktest::applicationGlTexture(2 * kEye, kEye, sideBySideTopRowFirst(), GL_LINEAR);
        record = Zirk_GLTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};
    }

    // Frames into both buffers, each checked at the compositor and in the application's context.
    void submitFrames(int frames) {
        Zirk::GL::glBindTexture(GL_TEXTURE_2D, texture);
        const zirktest::CurrentGl before = application->current();
        ASSERT_EQ(before, application->mine());
        const win32::HGLRC handle = win32::wglGetCurrentContext();
        ASSERT_NE(handle, nullptr);
        for (int frame = 0; frame < frames; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
            EXPECT_EQ(application->current(), before) << "the application's context and surfaces";
            GLint bound = -1;
            Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
            EXPECT_EQ(bound, static_cast<GLint>(texture)) << "the application's binding is put back";
            EXPECT_EQ(win32::wglGetCurrentContext(), handle) << "one handle for the context";
            expectEyesShowTheImage(compositor.readCompletedPixels(guid));
        }
    }

    std::unique_ptr<zirktest::XvfbServer> xServer;
    std::unique_ptr<zirktest::ApplicationGlContext> application;
    GLuint texture = 0;
    Zirk_GLTexture record{};
};

TEST_P(AppContextSubmission, FramesReachTheCompositorUprightAndTheContextStaysTheApplications) {
    startWithLayer();
    submitFrames(3);

    client.reset();
    application.reset();
    ASSERT_NO_FATAL_FAILURE(makeApplication());
    start();
    ASSERT_TRUE(reconnected());
    layerId = createLayer();
    guid = compositor.layers().back().guid;
    submitFrames(2);
}

// The shared textures this process made that are still in /dev/shm.
std::vector<std::string> ownSharedTextures() {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "zirk.map.l.zirk.tex.%08x", static_cast<unsigned>(::getpid()));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().filename());
    return names;
}

// Mesa unloads its driver, and with it the LLVM library its shader compiler uses, when the last display is
// terminated; blocks that only the unloaded libraries' data still pointed to then count as leaked for the
// leak checker. Kept loaded for the rest of the process, they stay reachable, as they are in a program whose
// display is never terminated.
void keepMesasLibrariesLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const std::string path = info->dlpi_name ? info->dlpi_name : "";
            if (path.find("/dri/") != std::string::npos || path.find("libLLVM") != std::string::npos ||
                path.find("libgallium") != std::string::npos)
                dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // a reference kept for good
            return 0;
        },
        nullptr);
}

// An application that ends its OpenGL before it destroys the compositor client (EGL: no context current and
// the display terminated; GLX: no context current): the Direct3D side of each shared texture is released all
// the same, and the log says that the GL side could not be.
TEST_P(AppContextSubmission, DestroyedAfterTheApplicationsOpenGlEndedTheSharedTexturesAreReleased) {
    startWithLayer();
    submitFrames(1);
    ASSERT_FALSE(ownSharedTextures().empty());
    ASSERT_TRUE(application->release());
    if (GetParam() == zirktest::AppGlApi::Egl) {
        keepMesasLibrariesLoaded();
        ASSERT_EQ(eglTerminate(application->mine().display), EGL_TRUE);
    }

    client.reset();
    EXPECT_EQ(ownSharedTextures(), std::vector<std::string>());
    std::size_t glSide = 0;
    for (const auto& line : log.lines()) {
        if (line.text.rfind("Unable to delete gl object ", 0) != 0) continue;
        ++glSide;
        EXPECT_NE(line.text.find(": No OpenGL context is current"), std::string::npos) << line.text;
    }
    EXPECT_GT(glSide, 0u) << "the log says that the GL side could not be released";
    EXPECT_EQ(linesWith(LogSeverity::Error, "wglDX"), 0u) << "the interop objects and device were released";
}

INSTANTIATE_TEST_SUITE_P(Compositor, AppContextSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

}  // namespace
