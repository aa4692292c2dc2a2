// The OpenGL back end on a WGL context: its own on a (hidden) window, or the application's, on the system
// OpenGL library's stand-in and the headless windows.
#include "render/IFence.h"
#include "render/IRenderPass.h"
#include "render/IRenderTarget.h"
#include "render/opengl/Backend_OGL_Win32.h"
#include "render/opengl/GlFunctions.h"
#include "render/window/WindowFactory.h"

#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "platform/opengl32/Gdi.h"
#include "platform/opengl32/OpenGl32Testing.h"

#include "WglTestContext.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using zirktest::messageOf;

// Resolves an export of the system OpenGL library through the test context, so tests call WGL
// without the back end's loader.
template <class F>
F wglExport(const char* name) {
    return zirktest::WglTestContext::libraryExport<F>(name);
}

// Null when no context is current on the calling thread.
win32::HGLRC currentContext() { return wglExport<win32::HGLRC (*)()>("wglGetCurrentContext")(); }

TEST(GlWin32Backend, RecordsOfOtherApisAreRefusedBeforeAnythingIsMade) {
    for (int api : {Zirk_GraphicsAPI_DirectX, Zirk_GraphicsAPI_Metal}) {
        SCOPED_TRACE(api);
        Zirk_CompositorTexture record{};
        record.graphicsAPI = api;
        const zirktest::CountedCalls counting;
        const auto before = win32::testing::callCount("GetDC");
        // A record of another API is refused before a device context is taken: the GetDC count
        // stays unchanged.
        EXPECT_EQ(messageOf([&] { Zirk::Backend_OGL_Win32 backend(record); }),
                  "Non-gl texture passed to Backend_OGL_APPLE");
        EXPECT_EQ(win32::testing::callCount("GetDC"), before);
    }
}

TEST(GlWin32Backend, OwnContextOnAHiddenWindowDrawsIntoItsBackBufferAndStaysCurrent) {
    // The default constructor makes a hidden 128 by 128 window with its own device context and GL
    // context, and leaves that context current.
    auto backend = std::make_shared<Zirk::Backend_OGL_Win32>();
    ASSERT_NE(backend->window(), nullptr);
    EXPECT_NE(backend->window()->nativeHandle(), nullptr);
    EXPECT_EQ(backend->window()->size(), glm::ivec2(128, 128));
    EXPECT_NE(backend->deviceContext(), nullptr);
    EXPECT_NE(backend->glContext(), nullptr);
    EXPECT_EQ(currentContext(), backend->glContext());

    auto backbuffer = backend->getBackbuffer();
    ASSERT_TRUE(backbuffer);
    EXPECT_EQ(backbuffer->size(), glm::ivec2(128, 128));
    const auto liveBefore = win32::testing::liveDeviceContextCount();
    auto pass = backbuffer->createRenderPass();
    pass->executeAndWait(1);  // clears and presents
    // The device context taken for the swap is given back.
    EXPECT_EQ(win32::testing::liveDeviceContextCount(), liveBefore);
    EXPECT_EQ(currentContext(), backend->glContext());
}


TEST(GlWin32Backend, DestructionDeletesTheOwnContextAndGivesBackItsDeviceContext) {
    const auto liveBefore = win32::testing::liveDeviceContextCount();
    win32::HGLRC context = nullptr;
    {
        auto backend = std::make_shared<Zirk::Backend_OGL_Win32>();
        context = backend->glContext();
        EXPECT_EQ(win32::testing::liveDeviceContextCount(), liveBefore + 1);
    }
    // Destruction deletes the context, leaves none current, and gives the device context back.
    EXPECT_EQ(win32::testing::liveDeviceContextCount(), liveBefore);
    EXPECT_EQ(currentContext(), nullptr);
    // Already gone: the library no longer knows the handle.
    EXPECT_EQ(Zirk::GL::wglDeleteContext(context), 0);
}

TEST(GlWin32Backend, AContextStillCurrentOnAnotherThreadIsLeftWithAWarning) {
    std::shared_ptr<Zirk::Backend_OGL_Win32> backend;
    std::mutex mutex;
    std::condition_variable changed;
    bool made = false;
    bool destroyed = false;
    // The back end is made on a thread that keeps its context current until told to let go.
    std::thread user([&] {
        auto made_here = std::make_shared<Zirk::Backend_OGL_Win32>();
        std::unique_lock<std::mutex> lock(mutex);
        backend = std::move(made_here);
        made = true;
        changed.notify_all();
        changed.wait(lock, [&] { return destroyed; });
        Zirk::GL::wglMakeCurrent(nullptr, nullptr);
    });
    win32::HGLRC context = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return made; });
        context = backend->glContext();
    }
    const auto liveBefore = win32::testing::liveDeviceContextCount();
    {
        zirktest::LogCapture capture;
        backend.reset();
        // Deletion fails while the context is current on another thread; the back end logs a
        // warning instead of throwing.
        EXPECT_TRUE(capture.waitForText(LogSeverity::Warning, "wglDeleteContext: "));
    }
    // Its device context stays with it.
    EXPECT_EQ(win32::testing::liveDeviceContextCount(), liveBefore);
    {
        std::lock_guard<std::mutex> lock(mutex);
        destroyed = true;
        changed.notify_all();
    }
    user.join();
    // The user thread released the context, so the handle still exists and this deletion succeeds.
    EXPECT_EQ(Zirk::GL::wglDeleteContext(context), 1);
}

// Always reports a timeout, so the fence's wait fails.
GLenum APIENTRY timedOutWait(GLsync, GLbitfield, GLuint64) { return GL_TIMEOUT_EXPIRED; }

TEST(GlWin32Backend, AFenceWhoseWorkOutlastsTheWaitIsAnError) {
    // Before anything resolves the name: the loader keeps what it found first.
    win32::testing::overrideGlFunction("glClientWaitSync", reinterpret_cast<win32::FARPROC>(&timedOutWait));
    auto backend = std::make_shared<Zirk::Backend_OGL_Win32>();
    auto fence = backend->createFence();
    EXPECT_EQ(messageOf([&] { fence->wait(); }), "Invalid fence result 1");
    // Removed so that later lookups of the name by the library get the real function.
    win32::testing::overrideGlFunction("glClientWaitSync", nullptr);
}

TEST(GlWin32Backend, MakeCurrentAsksWglOnEveryCall) {
    auto backend = std::make_shared<Zirk::Backend_OGL_Win32>();
    auto release = wglExport<win32::BOOL (*)(win32::HDC, win32::HGLRC)>("wglMakeCurrent");
    for (int i = 0; i < 2; ++i) {
        backend->PlatformMakeCurrent();
        EXPECT_EQ(currentContext(), backend->glContext());
    }
    release(nullptr, nullptr);
    EXPECT_EQ(currentContext(), nullptr);
    backend->PlatformMakeCurrent();
    EXPECT_EQ(currentContext(), backend->glContext());
}

TEST(GlWin32Backend, WindowsWithoutANativeWindowAreRefused) {
    // An empty window pointer is refused by a null check before anything else runs.
    EXPECT_EQ(messageOf([] { Zirk::Backend_OGL_Win32 backend{std::unique_ptr<Zirk::IWindow>()}; }).rfind("null ptr of type ", 0),
              0u);
    // The window without a native window: never the whole screen's device context.
    const zirktest::CountedCalls counting;
    const auto before = win32::testing::callCount("GetDC");
    EXPECT_EQ(messageOf([] { Zirk::Backend_OGL_Win32 backend(Zirk::createNullWindow()); }),
              "Unable to get device context from window");
    EXPECT_EQ(win32::testing::callCount("GetDC"), before);
}

TEST(GlWin32Backend, FailuresWhileMakingTheContextNameTheCallAndLeaveNothingBehind) {
    // A GetDC failure gives a fixed message; the others give the call's name and ": ". In each
    // case the device context count returns to its value before, so one taken before the pixel
    // format steps is released.
    for (const char* call : {"GetDC", "ChoosePixelFormat", "SetPixelFormat"}) {
        SCOPED_TRACE(call);
        Zirk::WindowSettings settings;
        settings.size = {64, 64};
        settings.hidden = true;
        auto window = Zirk::createWindow(settings);
        ASSERT_NE(window->nativeHandle(), nullptr);
        const auto liveBefore = win32::testing::liveDeviceContextCount();
        win32::testing::failNextCalls(call, win32::ERROR_INVALID_PARAMETER);
        const std::string text = messageOf([&] { Zirk::Backend_OGL_Win32 backend(std::move(window)); });
        // Cleared at once, so that the window made in the next case is not hit.
        win32::testing::clearInjectedFailures();
        if (std::string(call) == "GetDC")
            EXPECT_EQ(text, "Unable to get device context from window");
        else
            EXPECT_EQ(text.rfind(std::string(call) + ": ", 0), 0u) << text;
        EXPECT_EQ(win32::testing::liveDeviceContextCount(), liveBefore);
    }
}

// A borrowed context has no device context and no back buffer; PlatformMakeCurrent leaves it as it
// is, and it stays current and undeleted after the back end is destroyed.
TEST(GlWin32Backend, TheApplicationsContextIsUsedAsItIsAndNeverMadeCurrent) {
    // The application's own context, current on this thread.
    zirktest::WglTestContext applicationContext;
    win32::HDC dc = applicationContext.dc;
    win32::HGLRC application = applicationContext.context;
    ASSERT_NE(application, nullptr);

    Zirk_CompositorTexture record{};
    record.graphicsAPI = Zirk_GraphicsAPI_OpenGL;
    {
        auto backend = std::make_shared<Zirk::Backend_OGL_Win32>(record);
        EXPECT_TRUE(backend->borrowedContext());
        EXPECT_EQ(backend->deviceContext(), nullptr);
        EXPECT_FALSE(backend->getBackbuffer());
        // Not current any more: the back end still does not make it current.
        Zirk::GL::wglMakeCurrent(nullptr, nullptr);
        backend->PlatformMakeCurrent();
        EXPECT_EQ(currentContext(), nullptr);
        Zirk::GL::wglMakeCurrent(dc, application);
    }
    EXPECT_EQ(currentContext(), application);
}

}  // namespace
