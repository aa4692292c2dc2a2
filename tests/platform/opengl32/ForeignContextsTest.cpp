// The WGL functions of the system OpenGL library under a context the application made through EGL or GLX:
// the handle and device context they answer for it, switching to a context of the library and back,
// releasing, deleting, and a context made anew.

#include "platform/Kernel.h"
#include "platform/opengl32/ContextState.h"
#include "platform/opengl32/Gdi.h"
#include "platform/opengl32/Wgl.h"
#include "support/ApplicationGlContext.h"
#include "ScreenGlContext.h"

#include <EGL/egl.h>
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// ---- objects left for an application's context, and the thread's own context meanwhile

// An OpenGL function, for whichever context of either API is current.
template <class F>
F gl(const char* name) {
    return reinterpret_cast<F>(eglGetProcAddress(name));
}

using detail::OpenGlObject;
using Kind = detail::OpenGlObjectKind;

// One object of each kind the tests leave, made in the current context (a framebuffer or vertex array made by
// binding it once); the sampler and framebuffer under `label` where it is given.
std::vector<OpenGlObject> makeObjects(const char* label) {
    GLuint texture = 0, buffer = 0, framebuffer = 0, vertexArray = 0, sampler = 0;
    gl<PFNGLGENTEXTURESPROC>("glGenTextures")(1, &texture);
    gl<PFNGLBINDTEXTUREPROC>("glBindTexture")(GL_TEXTURE_2D, texture);
    gl<PFNGLBINDTEXTUREPROC>("glBindTexture")(GL_TEXTURE_2D, 0);
    gl<PFNGLGENBUFFERSPROC>("glGenBuffers")(1, &buffer);
    gl<PFNGLBINDBUFFERPROC>("glBindBuffer")(GL_ARRAY_BUFFER, buffer);
    gl<PFNGLBINDBUFFERPROC>("glBindBuffer")(GL_ARRAY_BUFFER, 0);
    gl<PFNGLGENFRAMEBUFFERSPROC>("glGenFramebuffers")(1, &framebuffer);
    gl<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer")(GL_FRAMEBUFFER, framebuffer);
    gl<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer")(GL_FRAMEBUFFER, 0);
    gl<PFNGLGENVERTEXARRAYSPROC>("glGenVertexArrays")(1, &vertexArray);
    gl<PFNGLBINDVERTEXARRAYPROC>("glBindVertexArray")(vertexArray);
    gl<PFNGLBINDVERTEXARRAYPROC>("glBindVertexArray")(0);
    gl<PFNGLGENSAMPLERSPROC>("glGenSamplers")(1, &sampler);
    if (label != nullptr) {
        gl<PFNGLOBJECTLABELPROC>("glObjectLabel")(GL_SAMPLER, sampler, -1, label);
        gl<PFNGLOBJECTLABELPROC>("glObjectLabel")(GL_FRAMEBUFFER, framebuffer, -1, label);
    }
    return {{Kind::Texture, texture},         {Kind::Buffer, buffer},   {Kind::Framebuffer, framebuffer},
            {Kind::VertexArray, vertexArray}, {Kind::Sampler, sampler}};
}

// Whether the current context has an object of that kind and name.
bool exists(const OpenGlObject& object) {
    const auto name = static_cast<GLuint>(object.name);
    const char* function = object.kind == Kind::Texture       ? "glIsTexture"
                           : object.kind == Kind::Buffer      ? "glIsBuffer"
                           : object.kind == Kind::Framebuffer ? "glIsFramebuffer"
                           : object.kind == Kind::VertexArray ? "glIsVertexArray"
                                                              : "glIsSampler";
    return gl<GLboolean(APIENTRY*)(GLuint)>(function)(name) == GL_TRUE;
}

// Those of `objects` the current context has, as "texture 1 sampler 1"; empty when none.
std::string existing(const std::vector<OpenGlObject>& objects) {
    static const char* const kNames[] = {"texture", "buffer", "framebuffer", "vertex array", "shader",
                                         "program", "sync",    "sampler",     "query"};
    std::string names;
    for (const auto& object : objects)
        if (exists(object)) names += std::string(names.empty() ? "" : " ") + kNames[int(object.kind)] + " " + std::to_string(object.name);
    return names;
}

std::string allOf(const std::vector<OpenGlObject>& objects) {
    std::string names;
    for (const auto& object : objects) names += (names.empty() ? "" : " ") + existing({object});
    return names;
}

// What the calling thread has current when the library would make an application's context current for a
// moment to delete objects there: a GLX context, which GLX cannot tell from one destroyed while current, or an
// EGL or GLX context whose context or surface another thread destroyed while it stays current here. A release
// would free what was destroyed, and it could not be given back: the library makes no switch, the thread
// keeps exactly what it had (no X error either), and the objects wait for the library's next time in their
// context.
using zirktest::Destroyed;
struct UnreturnableCase {
    const char* name;
    AppGlApi api;
    Destroyed destroyed;
};

const UnreturnableCase kUnreturnableCases[] = {
    {"EglContext", AppGlApi::Egl, Destroyed::Context}, {"EglSurface", AppGlApi::Egl, Destroyed::Surface},
    {"GlxContext", AppGlApi::Glx, Destroyed::Context}, {"GlxDrawable", AppGlApi::Glx, Destroyed::Surface},
    {"GlxAlive", AppGlApi::Glx, Destroyed::Nothing},
};

class UnreturnableBinding : public ::testing::TestWithParam<UnreturnableCase> {
protected:
    void SetUp() override {
        if (GetParam().api != AppGlApi::Glx) return;
        xServer_ = std::make_unique<zirktest::XvfbServer>();
        if (!xServer_->running()) GTEST_SKIP() << "no X server for GLX: " << xServer_->whyNotRunning();
    }
    std::unique_ptr<zirktest::XvfbServer> xServer_;
};

TEST_P(UnreturnableBinding, TheThreadKeepsItAndTheObjectsWaitForTheirContext) {
    ApplicationGlContext objectsContext(AppGlApi::Egl);
    ASSERT_EQ(objectsContext.error(), "");
    const HGLRC handle = wglGetCurrentContext();
    const std::vector<OpenGlObject> objects = makeObjects(nullptr);
    ASSERT_TRUE(objectsContext.release());

    auto mine = std::make_unique<ApplicationGlContext>(GetParam().api, xServer_ ? xServer_->display() : std::string());
    ASSERT_EQ(mine->error(), "");
    ASSERT_TRUE(zirktest::destroyOnAnotherThread(*mine, GetParam().destroyed));
    const zirktest::CurrentGl had = mine->current();
    ASSERT_EQ(had, mine->mine());
    {
        zirktest::XErrorsCounted errors;
        detail::deleteInOpenGlContext(handle, objects.data(), objects.size());
        EXPECT_EQ(detail::openGlContextState(handle), detail::OpenGlContextState::Elsewhere);
        EXPECT_EQ(mine->current(), had) << "the thread's context and surfaces";
        EXPECT_EQ(errors.count(), 0) << "X errors";
    }
    mine.reset();

    ASSERT_TRUE(objectsContext.makeCurrent());
    EXPECT_EQ(existing(objects), allOf(objects)) << "nothing deleted before the library is in the context";
    EXPECT_EQ(wglGetCurrentContext(), handle);
    EXPECT_EQ(existing(objects), "") << "deleted once the library is in the context";
    EXPECT_EQ(gl<PFNGLGETERRORPROC>("glGetError")(), GLenum(GL_NO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(OpenGl32, UnreturnableBinding, ::testing::ValuesIn(kUnreturnableCases),
                         [](const auto& param) { return std::string(param.param.name); });

// What a share group keeps of a gone context of the library's (textures, buffers, samplers; framebuffers as
// this driver shares them) waits for a context of that group, which holds the library's mark: a sampler
// under a label of its own. It is never deleted by name in a context of another group, whose objects of the
// same names, a sampler among them, all stay; and what only the gone context held is not looked for.
TEST(ShareGroup, WhatTheGroupKeepsOfAGoneContextIsDeletedInTheGroupAlone) {
    constexpr char kLabel[] = "a library's mark 1";
    ApplicationGlContext keeper(AppGlApi::Egl);
    ASSERT_EQ(keeper.error(), "");
    auto gone = std::make_unique<ApplicationGlContext>(AppGlApi::Egl, "", 64, 64, &keeper);
    ASSERT_EQ(gone->error(), "");
    const HGLRC handle = wglGetCurrentContext();
    const std::vector<OpenGlObject> objects = makeObjects(kLabel);
    detail::OpenGlGroupMark mark;
    mark.sampler = static_cast<std::uint32_t>(objects.back().name);
    std::strncpy(mark.label, kLabel, sizeof mark.label - 1);

    // Another group, with objects of the same names; made while the first lives, so that it is not made at the
    // address of the first, which this test does not mark as the interop does.
    ApplicationGlContext other(AppGlApi::Egl);
    ASSERT_EQ(other.error(), "");
    const std::vector<OpenGlObject> others = makeObjects(nullptr);
    for (std::size_t i = 0; i < objects.size(); ++i) ASSERT_EQ(others[i].name, objects[i].name);
    const std::string othersAll = allOf(others);
    gone.reset();

    detail::deleteInOpenGlContext(handle, objects.data(), objects.size(), &mark);
    EXPECT_NE(wglGetCurrentContext(), nullptr);
    EXPECT_EQ(existing(others), othersAll) << "another group's objects";

    ASSERT_TRUE(keeper.makeCurrent());
    const std::string kept = existing(objects);
    ASSERT_NE(kept.find("texture"), std::string::npos) << kept;
    EXPECT_NE(wglGetCurrentContext(), nullptr);
    EXPECT_EQ(existing(objects), "") << "the group's, deleted once the library is in a context of the group";
    EXPECT_EQ(gl<PFNGLGETERRORPROC>("glGetError")(), GLenum(GL_NO_ERROR));

    ASSERT_TRUE(other.makeCurrent());
    EXPECT_NE(wglGetCurrentContext(), nullptr);
    EXPECT_EQ(existing(others), othersAll) << "another group's objects";
}

}  // namespace
