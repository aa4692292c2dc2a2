#include "GlTestFunctions.h"

#include "render/opengl/GlFunctions.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace zirktest {

namespace {

std::mutex callMutex;
std::map<std::string, int>& calls() {
    static std::map<std::string, int> counts;
    return counts;
}

void record(const char* name) {
    std::lock_guard<std::mutex> lock(callMutex);
    ++calls()[name];
}

void* resolve(const char* name) {
    void* address = reinterpret_cast<void*>(eglGetProcAddress(name));
    if (!address) throw std::runtime_error(std::string("Unable to invoke ") + name + ": not found");
    return address;
}

}  // namespace

int glCallCount(const std::string& name) {
    std::lock_guard<std::mutex> lock(callMutex);
    const auto found = calls().find(name);
    return found == calls().end() ? 0 : found->second;
}

void resetGlCalls() {
    std::lock_guard<std::mutex> lock(callMutex);
    calls().clear();
}

EglTestContext::EglTestContext() {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = getPlatformDisplay ? getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                                            : EGL_NO_DISPLAY;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
        failure_ = "no surfaceless EGL display";
        return;
    }
    display_ = display;
    if (!eglBindAPI(EGL_OPENGL_API)) {
        failure_ = "no desktop OpenGL through EGL";
        return;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
        failure_ = "eglCreateContext failed";
        return;
    }
    context_ = context;
    makeCurrent();
}

// The display stays initialised for the life of the process: terminating it unloads Mesa's driver, which
// leaves a few of its own allocations unreachable.
EglTestContext::~EglTestContext() {
    if (display_) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_) eglDestroyContext(display_, context_);
    }
}

void EglTestContext::makeCurrent() {
    if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
        throw std::runtime_error("eglMakeCurrent failed");
}

void EglTestContext::release() { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

}  // namespace zirktest

// Each entry point resolves its address once and counts its calls.
#define ZIRK_GL_FORWARD(ret, name, params, args)                              \
    ret Zirk::GL::name params {                                               \
        zirktest::record(#name);                                              \
        using Function = ret(APIENTRY*) params;                               \
        static const auto function = reinterpret_cast<Function>(zirktest::resolve(#name)); \
        return function args;                                                 \
    }

#define P(...) (__VA_ARGS__)
ZIRK_GL_FORWARD(const GLubyte*, glGetString, P(GLenum a), P(a))
ZIRK_GL_FORWARD(const GLubyte*, glGetStringi, P(GLenum a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glGetIntegerv, P(GLenum a, GLint* b), P(a, b))
ZIRK_GL_FORWARD(void, glDebugMessageCallback, P(GLDEBUGPROC a, const void* b), P(a, b))
ZIRK_GL_FORWARD(void, glEnable, P(GLenum a), P(a))
ZIRK_GL_FORWARD(void, glDisable, P(GLenum a), P(a))
ZIRK_GL_FORWARD(GLboolean, glIsEnabled, P(GLenum a), P(a))
ZIRK_GL_FORWARD(void, glBlendFunc, P(GLenum a, GLenum b), P(a, b))
ZIRK_GL_FORWARD(void, glViewport, P(GLint a, GLint b, GLsizei c, GLsizei d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glClearColor, P(GLfloat a, GLfloat b, GLfloat c, GLfloat d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glClear, P(GLbitfield a), P(a))
ZIRK_GL_FORWARD(GLenum, glGetError, P(), P())
ZIRK_GL_FORWARD(GLuint, glCreateShader, P(GLenum a), P(a))
ZIRK_GL_FORWARD(void, glShaderSource, P(GLuint a, GLsizei b, const GLchar* const* c, const GLint* d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glCompileShader, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glGetShaderiv, P(GLuint a, GLenum b, GLint* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glGetShaderInfoLog, P(GLuint a, GLsizei b, GLsizei* c, GLchar* d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glGetShaderSource, P(GLuint a, GLsizei b, GLsizei* c, GLchar* d), P(a, b, c, d))
ZIRK_GL_FORWARD(GLuint, glCreateProgram, P(), P())
ZIRK_GL_FORWARD(void, glAttachShader, P(GLuint a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glBindAttribLocation, P(GLuint a, GLuint b, const GLchar* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glBindFragDataLocation, P(GLuint a, GLuint b, const GLchar* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glLinkProgram, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glGetProgramiv, P(GLuint a, GLenum b, GLint* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glGetProgramInfoLog, P(GLuint a, GLsizei b, GLsizei* c, GLchar* d), P(a, b, c, d))
ZIRK_GL_FORWARD(GLint, glGetUniformLocation, P(GLuint a, const GLchar* b), P(a, b))
ZIRK_GL_FORWARD(void, glUseProgram, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glDeleteShader, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glDeleteProgram, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glUniformMatrix4fv, P(GLint a, GLsizei b, GLboolean c, const GLfloat* d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glUniform4f, P(GLint a, GLfloat b, GLfloat c, GLfloat d, GLfloat e), P(a, b, c, d, e))
ZIRK_GL_FORWARD(void, glUniform2f, P(GLint a, GLfloat b, GLfloat c), P(a, b, c))
ZIRK_GL_FORWARD(void, glUniform1i, P(GLint a, GLint b), P(a, b))
ZIRK_GL_FORWARD(void, glGenVertexArrays, P(GLsizei a, GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glBindVertexArray, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glGenBuffers, P(GLsizei a, GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glBindBuffer, P(GLenum a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glBufferData, P(GLenum a, GLsizeiptr b, const void* c, GLenum d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glEnableVertexAttribArray, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glVertexAttribPointer, P(GLuint a, GLint b, GLenum c, GLboolean d, GLsizei e, const void* f),
                P(a, b, c, d, e, f))
ZIRK_GL_FORWARD(void, glDrawElements, P(GLenum a, GLsizei b, GLenum c, const void* d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glDeleteBuffers, P(GLsizei a, const GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glDeleteVertexArrays, P(GLsizei a, const GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glGenTextures, P(GLsizei a, GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glBindTexture, P(GLenum a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glTexParameteri, P(GLenum a, GLenum b, GLint c), P(a, b, c))
ZIRK_GL_FORWARD(void, glPixelStorei, P(GLenum a, GLint b), P(a, b))
ZIRK_GL_FORWARD(void, glTexImage2D,
                P(GLenum a, GLint b, GLint c, GLsizei d, GLsizei e, GLint f, GLenum g, GLenum h, const void* i),
                P(a, b, c, d, e, f, g, h, i))
ZIRK_GL_FORWARD(void, glCompressedTexImage2D,
                P(GLenum a, GLint b, GLenum c, GLsizei d, GLsizei e, GLint f, GLsizei g, const void* h),
                P(a, b, c, d, e, f, g, h))
ZIRK_GL_FORWARD(void, glGetTexLevelParameteriv, P(GLenum a, GLint b, GLenum c, GLint* d), P(a, b, c, d))
ZIRK_GL_FORWARD(GLboolean, glIsTexture, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glDeleteTextures, P(GLsizei a, const GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glGenFramebuffers, P(GLsizei a, GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glBindFramebuffer, P(GLenum a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glFramebufferTexture2D, P(GLenum a, GLenum b, GLenum c, GLuint d, GLint e), P(a, b, c, d, e))
ZIRK_GL_FORWARD(GLenum, glCheckFramebufferStatus, P(GLenum a), P(a))
ZIRK_GL_FORWARD(GLboolean, glIsFramebuffer, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glDeleteFramebuffers, P(GLsizei a, const GLuint* b), P(a, b))
ZIRK_GL_FORWARD(GLsync, glFenceSync, P(GLenum a, GLbitfield b), P(a, b))
ZIRK_GL_FORWARD(GLenum, glClientWaitSync, P(GLsync a, GLbitfield b, GLuint64 c), P(a, b, c))
ZIRK_GL_FORWARD(void, glDeleteSync, P(GLsync a), P(a))
