// The WGL functions of the system OpenGL library under a context the application made through EGL or GLX:
// the handle and device context they answer for it, switching to a context of the library and back,
// releasing, deleting, and a context made anew.

#include "platform/Kernel.h"
#include "platform/opengl32/Gdi.h"
#include "platform/opengl32/Wgl.h"
#include "support/ApplicationGlContext.h"
#include "ScreenGlContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace win32;
using zirktest::AppGlApi;
using zirktest::ApplicationGlContext;

namespace {

// A context of the library, not made current.
struct LibraryContext : zirktest::ScreenGlContext {
    LibraryContext() : ScreenGlContext(false) {}
};

class ForeignContext : public ::testing::TestWithParam<AppGlApi> {
protected:
    void SetUp() override {
        if (GetParam() == AppGlApi::Glx) {
            xServer_ = std::make_unique<zirktest::XvfbServer>();
            if (!xServer_->running()) GTEST_SKIP() << "no X server for GLX: " << xServer_->whyNotRunning();
        }
        app_ = makeApplicationContext();
        ASSERT_EQ(app_->error(), "");
    }
    void TearDown() override {
        app_.reset();
        xServer_.reset();
    }

    std::unique_ptr<ApplicationGlContext> makeApplicationContext() {
        return std::make_unique<ApplicationGlContext>(GetParam(), xServer_ ? xServer_->display() : std::string());
    }

    std::unique_ptr<zirktest::XvfbServer> xServer_;
    std::unique_ptr<ApplicationGlContext> app_;
};

TEST_P(ForeignContext, TheThreadsContextHasOneHandleThatTheApplicationKeeps) {
    const HGLRC handle = wglGetCurrentContext();
    const HDC dc = wglGetCurrentDC();
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(wglGetCurrentContext(), handle);
    EXPECT_EQ(wglGetCurrentDC(), dc);
    EXPECT_NE(wglGetProcAddress("glGetStringi"), nullptr) << "functions resolve under the application's context";

    SetLastError(0);
    EXPECT_EQ(wglDeleteContext(handle), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(app_->current(), app_->mine()) << "still the application's, and current";
    EXPECT_EQ(wglGetCurrentContext(), handle);
}

// What code written for WGL does: save the current pair, work in a context of its own, put the pair back.
TEST_P(ForeignContext, ALibraryContextInBetweenGivesTheApplicationsBackExactly) {
    LibraryContext own;
    const HGLRC saved = wglGetCurrentContext();
    const HDC savedDc = wglGetCurrentDC();
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(wglMakeCurrent(own.dc, own.context), 1);
    EXPECT_EQ(wglGetCurrentContext(), own.context);
    EXPECT_NE(app_->current(), app_->mine());

    ASSERT_EQ(wglMakeCurrent(savedDc, saved), 1);
    EXPECT_EQ(app_->current(), app_->mine());
    EXPECT_EQ(wglGetCurrentContext(), saved);
    EXPECT_EQ(wglGetCurrentDC(), savedDc);

    // Mixed pairs are refused, and leave the thread with no context, as any failed wglMakeCurrent.
    EXPECT_EQ(wglMakeCurrent(own.dc, saved), 0);
    EXPECT_EQ(app_->current().context, nullptr);
    ASSERT_TRUE(app_->makeCurrent());

    EXPECT_EQ(wglMakeCurrent(nullptr, nullptr), 1);
    EXPECT_EQ(app_->current().context, nullptr) << "released whatever API's context was current";
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
    EXPECT_EQ(wglGetProcAddress("glGetStringi"), nullptr);
}

// The application takes its context back directly while one of the library's is current through WGL: from
// then on WGL answers the application's context, and the library's is current nowhere, so that it is
// deleted or made current again without touching the application's.
TEST_P(ForeignContext, TheApplicationsContextTakenBackDirectlyIsTheCurrentOne) {
    const HGLRC handle = wglGetCurrentContext();
    const HDC dc = wglGetCurrentDC();
    ASSERT_NE(handle, nullptr);
    struct Case {
        const char* what;
        std::function<void(HDC ownDc, HGLRC own)> then;
    };
    const Case cases[] = {
        {"answered",
         [&](HDC, HGLRC own) {
             EXPECT_EQ(wglGetCurrentContext(), handle);
             EXPECT_EQ(wglGetCurrentDC(), dc);
             EXPECT_EQ(wglDeleteContext(own), 1) << GetLastError();
         }},
        {"the library's deleted",
         [&](HDC, HGLRC own) {
             EXPECT_EQ(wglDeleteContext(own), 1) << GetLastError();
             EXPECT_EQ(app_->current(), app_->mine()) << "the application's context stays current";
         }},
        {"the library's made current again",
         [&](HDC ownDc, HGLRC own) {
             EXPECT_EQ(wglMakeCurrent(ownDc, own), 1) << GetLastError();
             EXPECT_EQ(wglGetCurrentContext(), own);
             EXPECT_EQ(wglGetCurrentDC(), ownDc);
             EXPECT_EQ(wglMakeCurrent(nullptr, nullptr), 1);
             EXPECT_EQ(wglDeleteContext(own), 1) << GetLastError();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HDC ownDc = zirktest::screenDcForOpenGl();
        const HGLRC own = wglCreateContext(ownDc);
        ASSERT_NE(own, nullptr);
        ASSERT_EQ(wglMakeCurrent(ownDc, own), 1) << GetLastError();
        ASSERT_TRUE(app_->makeCurrent());
        c.then(ownDc, own);
        ReleaseDC(nullptr, ownDc);
        ASSERT_TRUE(app_->makeCurrent());
    }
}

// The application destroys its context and makes another: the new one gets a handle that works, and the
// handle of a destroyed EGL context is refused rather than used.
TEST_P(ForeignContext, AContextMadeAnewGetsAWorkingHandle) {
    const HGLRC first = wglGetCurrentContext();
    const HDC firstDc = wglGetCurrentDC();
    app_.reset();
    app_ = makeApplicationContext();
    ASSERT_EQ(app_->error(), "");
    const HGLRC second = wglGetCurrentContext();
    const HDC secondDc = wglGetCurrentDC();
    ASSERT_NE(second, nullptr);

    LibraryContext own;
    ASSERT_EQ(wglMakeCurrent(own.dc, own.context), 1);
    ASSERT_EQ(wglMakeCurrent(secondDc, second), 1);
    EXPECT_EQ(app_->current(), app_->mine());

    // EGL tells a destroyed context from a live one; a new context at the same address is the same to it.
    if (GetParam() == AppGlApi::Egl && (first != second || firstDc != secondDc)) {
        SetLastError(0);
        EXPECT_EQ(wglMakeCurrent(firstDc, first), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

INSTANTIATE_TEST_SUITE_P(OpenGl32, ForeignContext, ::testing::Values(AppGlApi::Egl, AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

}  // namespace
