// The system OpenGL library over Mesa (llvmpipe, no display): its loading by the Windows path, GDI device
// contexts and pixel formats, WGL contexts, the GL exports and wglGetProcAddress, and the test controls.

#include "platform/opengl32/Gdi.h"
#include "platform/Kernel.h"
#include "platform/Modules.h"
#include "platform/TestControl.h"
#include "platform/window/Windows.h"
#include "platform/opengl32/OpenGl32Testing.h"
#include "platform/opengl32/Wgl.h"
#include "support/ControlsRestored.h"
#include "support/OpenGlControlsRestored.h"

#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

using namespace win32;

namespace {

// The fixture loads the library by this path. The first test shows that the same path in other
// letter case gives the same module handle.
const WCHAR* const kOpenGlPath = u"C:\\Windows\\System32\\opengl32.dll";

// Asks for RGBA with 32 colour bits, 8 for each channel, plus the given flags.
// Value-initialisation leaves every other field zero, so no depth or stencil bits are asked for.
PIXELFORMATDESCRIPTOR describedFormat(DWORD flags) {
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = flags;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cRedBits = pfd.cGreenBits = pfd.cBlueBits = pfd.cAlphaBits = 8;
    return pfd;
}

// What the renderer asks for.
const PIXELFORMATDESCRIPTOR kRendererFormat =
    describedFormat(PFD_DRAW_TO_WINDOW | PFD_DRAW_TO_BITMAP | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER |
                    PFD_SWAP_LAYER_BUFFERS | PFD_GENERIC_ACCELERATED);

// The library as a caller sees it: loaded by its Windows path, its functions looked up by name.
class OpenGl32 : public ::testing::Test {
protected:
    // The assertion stops the test before its body when the load fails. TearDown frees the module
    // only when this load gave a handle.
    void SetUp() override {
        module_ = LoadLibraryW(kOpenGlPath);
        ASSERT_NE(module_, nullptr) << GetLastError();
    }

    // Looks an export up by name and casts it to the caller's function type. A missing name
    // records a non-fatal failure and returns null.
    template <class F>
    F exported(const char* name) {
        FARPROC p = GetProcAddress(module_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

    // A screen device context with the renderer's pixel format and a context current on it.
    void makeCurrentContext() {
        // GetDC(nullptr) gives a device context of no window. ChoosePixelFormat's answer goes
        // straight to SetPixelFormat; a later test shows that answer is 1 for kRendererFormat.
        dc_ = GetDC(nullptr);
        ASSERT_NE(dc_, nullptr);
        ASSERT_EQ(SetPixelFormat(dc_, ChoosePixelFormat(dc_, &kRendererFormat), &kRendererFormat), 1);
        context_ = wglCreateContext(dc_);
        ASSERT_NE(context_, nullptr) << GetLastError();
        ASSERT_EQ(wglMakeCurrent(dc_, context_), 1) << GetLastError();
    }

    // Releases first, so the context is no longer current when it is deleted. The count of live
    // device contexts must then be zero, which catches any GetDC in a test body that was not
    // released. Tests that release dc_ or delete context_ themselves set it to null, so nothing is
    // given back twice.
    void TearDown() override {
        wglMakeCurrent(nullptr, nullptr);
        if (context_ != nullptr) {
            EXPECT_EQ(wglDeleteContext(context_), 1);
        }
        if (dc_ != nullptr) {
            EXPECT_EQ(ReleaseDC(nullptr, dc_), 1);
        }
        EXPECT_EQ(win32::testing::liveDeviceContextCount(), 0u);
        if (module_ != nullptr) {
            EXPECT_EQ(FreeLibrary(module_), 1);
        }
    }

    // Null until SetUp, makeCurrentContext or a test body fills it. Null again once a test has
    // given it back.
    HMODULE module_ = nullptr;
    HDC dc_ = nullptr;
    HGLRC context_ = nullptr;
};

TEST_F(OpenGl32, TheWindowsPathLoadsThisLibraryInAnyCase) {
    // The same path in other case gives the same module, and the export looked up through it is
    // this program's own wglMakeCurrent. Another system library in the same directory is not
    // found.
    EXPECT_EQ(LoadLibraryW(u"c:\\WINDOWS\\system32\\OpenGL32.DLL"), module_);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module_, "wglMakeCurrent")),
              reinterpret_cast<void*>(&wglMakeCurrent));
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\glu32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(OpenGl32, ClearsAndReadsBackThroughTheExportsOnASurfaceOfTheDeviceContextsSize) {
    makeCurrentContext();
    EXPECT_EQ(wglGetCurrentContext(), context_);
    EXPECT_EQ(wglGetCurrentDC(), dc_);
    const std::string version =
        reinterpret_cast<const char*>(exported<const GLubyte* (*)(GLenum)>("glGetString")(GL_VERSION));
    // The version string must name a compatibility profile.
    EXPECT_NE(version.find("Compatibility Profile"), std::string::npos) << version;

    GLint viewport[4] = {};
    exported<void (*)(GLenum, GLint*)>("glGetIntegerv")(GL_VIEWPORT, viewport);
    // The initial viewport covers the whole surface, and its width and height are those of the
    // screen device context.
    EXPECT_EQ(viewport[2], 1920);
    EXPECT_EQ(viewport[3], 1080);

    // Clears to magenta (1, 0, 1, 1) and reads back a single pixel. Any pixel then reads 255, 0,
    // 255, 255 as bytes, which shows the clear reached the surface.
    exported<void (*)(GLfloat, GLfloat, GLfloat, GLfloat)>("glClearColor")(1.0f, 0.0f, 1.0f, 1.0f);
    exported<void (*)(GLbitfield)>("glClear")(GL_COLOR_BUFFER_BIT);
    unsigned char pixel[4] = {};
    exported<void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels")(
        7, 5, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    EXPECT_EQ(pixel[2], 255);
    EXPECT_EQ(pixel[3], 255);
    EXPECT_EQ(exported<GLenum (*)()>("glGetError")(), static_cast<GLenum>(GL_NO_ERROR));

    // CountedCalls counts calls by name from its construction, so this single SwapBuffers gives a
    // count of exactly 1.
    const zirktest::CountedCalls counted;
    EXPECT_EQ(SwapBuffers(dc_), 1);
    EXPECT_EQ(counted("SwapBuffers"), 1u);
}

TEST_F(OpenGl32, GetProcAddressAnswersOnlyExtensionsUnderACurrentContext) {
    // With no current context, even extension functions get null, with ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(wglGetProcAddress("glGenFramebuffers"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(wglGetProcAddress("wglGetExtensionsStringEXT"), nullptr);

    makeCurrentContext();
    // Under a current context, core functions and the library's own WGL exports still give null.
    // Unknown names and the empty string also give null.
    for (const char* own : {"glClear", "glGetString", "glViewport", "wglMakeCurrent", "wglGetProcAddress"})
        EXPECT_EQ(wglGetProcAddress(own), nullptr) << own;
    for (const char* unknown : {"glNoSuchFunction", "wglNoSuchFunction", "eglGetDisplay", ""})
        EXPECT_EQ(wglGetProcAddress(unknown), nullptr) << unknown;

    auto genFramebuffers = reinterpret_cast<void (*)(GLsizei, GLuint*)>(wglGetProcAddress("glGenFramebuffers"));
    ASSERT_NE(genFramebuffers, nullptr);
    GLuint framebuffer = 0;
    genFramebuffers(1, &framebuffer);
    EXPECT_NE(framebuffer, 0u);

    // After the release the same name gives null again, so the answer follows whichever context is
    // current.
    wglMakeCurrent(nullptr, nullptr);
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
    EXPECT_EQ(wglGetProcAddress("glGenFramebuffers"), nullptr);
}

TEST_F(OpenGl32, ExtensionsStringListsTheInteropUntilATestRemovesIt) {
    makeCurrentContext();
    auto extensions = reinterpret_cast<const char* (*)()>(wglGetProcAddress("wglGetExtensionsStringEXT"));
    ASSERT_NE(extensions, nullptr);
    // The string must match exactly, with the two names separated by one space. The restorer
    // object puts the advertised flag back when the test ends, even after a failed expectation.
    EXPECT_EQ(std::string(extensions()), "WGL_EXT_extensions_string WGL_NV_DX_interop2");
    const zirktest::DxInteropControlsRestored restored;
    win32::testing::setDxInteropAdvertised(false);
    EXPECT_EQ(std::string(extensions()), "WGL_EXT_extensions_string");
    win32::testing::setDxInteropAdvertised(true);
    EXPECT_EQ(std::string(extensions()), "WGL_EXT_extensions_string WGL_NV_DX_interop2");
}

// Functions with fixed answers that the driver would not give here: a wait that always times out
// and an error that is always GL_OUT_OF_MEMORY.
GLenum timedOutWait(GLsync, GLbitfield, GLuint64) { return GL_TIMEOUT_EXPIRED; }
GLenum presetError() { return GL_OUT_OF_MEMORY; }

TEST_F(OpenGl32, ATestsOwnFunctionsComeFirst) {
    makeCurrentContext();
    // std::optional built in place lets the test end each replacement early with reset(). While a
    // replacement lives, both wglGetProcAddress and the export answer with it.
    std::optional<zirktest::GlFunctionReplaced> waitReplaced(std::in_place, "glClientWaitSync", &timedOutWait);
    std::optional<zirktest::GlFunctionReplaced> errorReplaced(std::in_place, "glGetError", &presetError);
    auto wait = reinterpret_cast<GLenum (*)(GLsync, GLbitfield, GLuint64)>(wglGetProcAddress("glClientWaitSync"));
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait(nullptr, 0, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    auto getError = exported<GLenum (*)()>("glGetError");
    EXPECT_EQ(getError(), static_cast<GLenum>(GL_OUT_OF_MEMORY));

    // The same getError pointer, taken while the replacement lived, now answers GL_NO_ERROR. So
    // the export checks for a replacement at each call, not when its address was taken.
    waitReplaced.reset();
    errorReplaced.reset();
    EXPECT_NE(reinterpret_cast<void*>(wglGetProcAddress("glClientWaitSync")), reinterpret_cast<void*>(&timedOutWait));
    EXPECT_EQ(getError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(OpenGl32, PixelFormatsAreChosenFromTheTableAndSetOncePerDeviceContextOfNoWindow) {
    dc_ = GetDC(nullptr);
    ASSERT_NE(dc_, nullptr);
    const PIXELFORMATDESCRIPTOR single = describedFormat(PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL);
    // The renderer's request maps to format 1 and the single-buffered one to format 2. A null
    // descriptor gives ERROR_INVALID_PARAMETER. A handle that is no device context, here a
    // member's address, gives ERROR_INVALID_HANDLE.
    EXPECT_EQ(ChoosePixelFormat(dc_, &kRendererFormat), 1);
    EXPECT_EQ(ChoosePixelFormat(dc_, &single), 2);
    EXPECT_EQ(ChoosePixelFormat(dc_, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ChoosePixelFormat(reinterpret_cast<HDC>(&module_), &single), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    struct Case {
        int format;
        BOOL result;
        DWORD error;
    };
    // Run in order against one device context. 0, 3 and -1 are outside the table. Format 2 is
    // accepted the first time and again, but any other format after it is refused, so
    // GetPixelFormat still answers 2.
    const Case cases[] = {
        {0, 0, ERROR_INVALID_PIXEL_FORMAT}, {3, 0, ERROR_INVALID_PIXEL_FORMAT}, {-1, 0, ERROR_INVALID_PIXEL_FORMAT},
        {2, 1, 0},  // the first format set
        {2, 1, 0},  // the same again
        {1, 0, ERROR_INVALID_PIXEL_FORMAT},  // another one
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(SetPixelFormat(dc_, c.format, &single), c.result) << c.format;
        EXPECT_EQ(GetLastError(), c.error) << c.format;
    }
    EXPECT_EQ(GetPixelFormat(dc_), 2);
    EXPECT_EQ(SetPixelFormat(nullptr, 1, &single), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Another context of no window has a format of its own.
    HDC other = GetDC(nullptr);
    // A second device context of no window starts with format 0 and takes format 1 on its own,
    // whatever dc_ holds.
    EXPECT_EQ(GetPixelFormat(other), 0);
    EXPECT_EQ(SetPixelFormat(other, 1, &kRendererFormat), 1);
    EXPECT_EQ(ReleaseDC(nullptr, other), 1);
}

TEST_F(OpenGl32, ReleaseDcFreesTheRecordOnce) {
    EXPECT_EQ(win32::testing::liveDeviceContextCount(), 0u);
    HDC first = GetDC(nullptr);
    HDC second = GetDC(nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(win32::testing::liveDeviceContextCount(), 2u);
    // Giving a window that did not hand out this device context makes ReleaseDC fail and frees
    // nothing. A second release of the same handle fails, and SwapBuffers on it reports
    // ERROR_INVALID_HANDLE, so the record is gone.
    EXPECT_EQ(ReleaseDC(reinterpret_cast<HWND>(&first), first), 0);  // not this window's context
    EXPECT_EQ(ReleaseDC(nullptr, first), 1);
    EXPECT_EQ(win32::testing::liveDeviceContextCount(), 1u);
    EXPECT_EQ(ReleaseDC(nullptr, first), 0);
    EXPECT_EQ(SwapBuffers(first), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ReleaseDC(nullptr, second), 1);
    EXPECT_EQ(win32::testing::liveDeviceContextCount(), 0u);
}

TEST_F(OpenGl32, WindowsThatTheWindowLayerDoesNotKnowGiveNoDeviceContext) {
    SetLastError(0);
    // A member's address is a window handle the window layer never made. GetDC refuses it and
    // creates no record, so the count stays zero.
    EXPECT_EQ(GetDC(reinterpret_cast<HWND>(&module_)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(win32::testing::liveDeviceContextCount(), 0u);
}

TEST_F(OpenGl32, ReleasingTheCurrentDeviceContextKeepsTheContextUsableOnAnother) {
    makeCurrentContext();
    HDC other = GetDC(nullptr);
    ASSERT_EQ(SetPixelFormat(other, 1, &kRendererFormat), 1);
    // Releasing the device context the context is current on clears wglGetCurrentDC. The context
    // still works once it is made current on another device context set to the same format.
    EXPECT_EQ(ReleaseDC(nullptr, dc_), 1);
    dc_ = nullptr;
    EXPECT_EQ(wglGetCurrentDC(), nullptr);
    ASSERT_EQ(wglMakeCurrent(other, context_), 1) << GetLastError();
    exported<void (*)(GLbitfield)>("glClear")(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(exported<GLenum (*)()>("glGetError")(), static_cast<GLenum>(GL_NO_ERROR));
    wglMakeCurrent(nullptr, nullptr);
    EXPECT_EQ(ReleaseDC(nullptr, other), 1);
}

TEST_F(OpenGl32, SwapNeedsAPixelFormat) {
    dc_ = GetDC(nullptr);
    // Without a pixel format, SwapBuffers fails with ERROR_INVALID_PIXEL_FORMAT. Once format 1 is
    // set, it succeeds although no context is current.
    EXPECT_EQ(SwapBuffers(dc_), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PIXEL_FORMAT);
    ASSERT_EQ(SetPixelFormat(dc_, 1, &kRendererFormat), 1);
    EXPECT_EQ(SwapBuffers(dc_), 1);  // nothing current: nothing to present
}

TEST_F(OpenGl32, ContextsNeedAFormatAndAMatchingDeviceContext) {
    HDC bare = GetDC(nullptr);
    // A device context with no format cannot take a context, and a null one gives
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(wglCreateContext(bare), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PIXEL_FORMAT);
    EXPECT_EQ(ReleaseDC(nullptr, bare), 1);
    EXPECT_EQ(wglCreateContext(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    makeCurrentContext();
    HDC single = GetDC(nullptr);
    // This descriptor chooses a format other than the context's. That makes the pair refused below
    // with ERROR_INVALID_PIXEL_FORMAT.
    const PIXELFORMATDESCRIPTOR singleFormat = describedFormat(PFD_SUPPORT_OPENGL);
    ASSERT_EQ(SetPixelFormat(single, ChoosePixelFormat(single, &singleFormat), &singleFormat), 1);
    // A failing call leaves the thread without a current context.
    EXPECT_EQ(wglMakeCurrent(single, context_), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PIXEL_FORMAT);
    EXPECT_EQ(wglGetCurrentContext(), nullptr);

    ASSERT_EQ(wglMakeCurrent(dc_, context_), 1);
    // A handle that is no context is refused. As with every failed wglMakeCurrent, the context
    // that was current is dropped.
    EXPECT_EQ(wglMakeCurrent(dc_, reinterpret_cast<HGLRC>(&single)), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
    EXPECT_EQ(wglDeleteContext(reinterpret_cast<HGLRC>(&single)), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ReleaseDC(nullptr, single), 1);
}

TEST_F(OpenGl32, AContextIsCurrentOnOneThreadAtATime) {
    makeCurrentContext();
    DWORD makeCurrentError = 0, deleteError = 0;
    BOOL madeCurrent = 1, deleted = 1;
    // Runs while context_ is current on the test thread, so both calls meet ERROR_BUSY. The
    // results start at 1, so a 0 can only come from the calls themselves.
    std::thread other([&] {
        madeCurrent = wglMakeCurrent(dc_, context_);
        makeCurrentError = GetLastError();
        deleted = wglDeleteContext(context_);
        deleteError = GetLastError();
    });
    other.join();
    EXPECT_EQ(madeCurrent, 0);
    EXPECT_EQ(makeCurrentError, ERROR_BUSY);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(deleteError, ERROR_BUSY);
    EXPECT_EQ(wglGetCurrentContext(), context_);

    // Released here, it can be current there.
    ASSERT_EQ(wglMakeCurrent(nullptr, nullptr), 1);
    // The other thread releases before it ends, so the context is not left current there when
    // TearDown deletes it.
    std::thread taker([&] {
        madeCurrent = wglMakeCurrent(dc_, context_);
        wglMakeCurrent(nullptr, nullptr);
    });
    taker.join();
    EXPECT_EQ(madeCurrent, 1);
}

TEST_F(OpenGl32, DeletingTheCurrentContextReleasesIt) {
    makeCurrentContext();
    // Deleting the current context also releases it. context_ is set to null so that TearDown does
    // not delete it a second time.
    EXPECT_EQ(wglDeleteContext(context_), 1);
    context_ = nullptr;
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
    EXPECT_EQ(wglGetProcAddress("glGenFramebuffers"), nullptr);
}

}  // namespace
