/*
 * Supplies the GL and WGL entry points that the test build links for Zirk::GL, with a shared
 * record of each call that tests can read. Each GL entry point finds its driver address once
 * through eglGetProcAddress and counts its call in a mutex-guarded table; tests can also keep an
 * ordered journal, set a hook, or preset the results of some calls. EglTestContext makes a
 * surfaceless EGL desktop-GL 3.3 compatibility context and makes it current on the thread that
 * builds it. The WGL context calls always fail, while the NV DX interop calls go through
 * interopCall against one State of devices, registrations and lock counts, so tests can inject
 * failures and count misuse.
 */
#include "GlTestFunctions.h"

#include "render/opengl/GlFunctions.h"

#include "platform/Kernel.h"
#include "platform/d3d11/D3D11.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace zirktest {

namespace {

// Guards the call counts, the journal and its switch, the hook pointer and the preset answers; the
// wglfake State has its own mutex.
std::mutex callMutex;
// The map is a function-local static, so it is built on first use, and a call recorded before main
// still finds it.
std::map<std::string, int>& calls() {
    static std::map<std::string, int> counts;
    return counts;
}
// Names are added to the journal only while this is true; startCallJournal sets it and
// resetGlCalls clears it.
bool journalOn = false;
std::vector<std::string>& journal() {
    static std::vector<std::string> names;
    return names;
}

using CallHook = std::function<void(const std::string&)>;
// The hook is kept as a shared_ptr to const so record can copy the pointer under the lock and call
// it after the lock is released. A hook that replaces itself therefore cannot destroy the copy
// that is still running, and a hook that calls a GL entry point does not deadlock on callMutex.
std::shared_ptr<const CallHook>& callHook() {
    static std::shared_ptr<const CallHook> hook;
    return hook;
}

// Example: with the journal on, two calls of glClear leave calls()["glClear"] at 2 and add
// "glClear" to the journal twice; any hook then sees each name once.
void record(const char* name) {
    std::shared_ptr<const CallHook> hook;
    {
        std::lock_guard<std::mutex> lock(callMutex);
        ++calls()[name];
        if (journalOn) journal().emplace_back(name);
        hook = callHook();
    }
    // The hook runs outside the lock, so it may call glCallCount, setGlCallHook or another GL
    // entry point.
    if (hook) (*hook)(name);
}

// The value is held as a 64-bit integer so one table serves GLenum, GLuint and GLsync results.
// remaining is the number of calls still to be answered.
struct Answer {
    std::uint64_t value;
    int remaining;
};
std::map<std::string, Answer>& answers() {
    static std::map<std::string, Answer> pending;
    return pending;
}

// The answer a test set for this call of `name`, used up by it.
std::optional<std::uint64_t> takeAnswer(const char* name) {
    std::lock_guard<std::mutex> lock(callMutex);
    const auto found = answers().find(name);
    if (found == answers().end()) return std::nullopt;
    const std::uint64_t value = found->second.value;
    // Example: answerNextGlCalls("glGetError", 5, 2) makes the next two calls return 5. The entry
    // is then erased, so the third call reaches the driver.
    if (--found->second.remaining == 0) answers().erase(found);
    return value;
}

// Pointer results such as GLsync go through uintptr_t, the integer type sized for pointers. Other
// results use static_cast, which keeps only the low bits that fit the type.
template <class T>
T answerAs(std::uint64_t value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<std::uintptr_t>(value));
    else
        return static_cast<T>(value);
}

// Throws when EGL knows no such name. The macros call this while initialising a function-local
// static, so a throw leaves that static uninitialised and the next call of the same entry point
// tries again.
void* resolve(const char* name) {
    void* address = reinterpret_cast<void*>(eglGetProcAddress(name));
    if (!address) throw std::runtime_error(std::string("Unable to invoke ") + name + ": not found");
    return address;
}

}  // namespace

// Uses find rather than operator[], so asking about a name that was never called returns 0 and
// adds nothing to the map.
int glCallCount(const std::string& name) {
    std::lock_guard<std::mutex> lock(callMutex);
    const auto found = calls().find(name);
    return found == calls().end() ? 0 : found->second;
}

// Clears only this call layer, including the journal switch and the hook. The interop double's
// State is cleared separately by wglfake::reset.
void resetGlCalls() {
    std::lock_guard<std::mutex> lock(callMutex);
    calls().clear();
    journal().clear();
    journalOn = false;
    answers().clear();
    callHook().reset();
}

void setGlCallHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(callMutex);
    // An empty std::function is stored as a null pointer, so record's check skips it instead of
    // calling an empty function.
    callHook() = hook ? std::make_shared<const CallHook>(std::move(hook)) : nullptr;
}

// A positive count replaces any answer already preset for the name. A count of zero or below
// leaves the existing entry as it was.
void answerNextGlCalls(const std::string& name, std::uint64_t value, int times) {
    std::lock_guard<std::mutex> lock(callMutex);
    if (times > 0) answers()[name] = Answer{value, times};
}

void clearGlAnswers() {
    std::lock_guard<std::mutex> lock(callMutex);
    answers().clear();
}

void startCallJournal() {
    std::lock_guard<std::mutex> lock(callMutex);
    journalOn = true;
}

// Returns a copy, so the caller can walk it while other threads keep recording.
std::vector<std::string> callJournal() {
    std::lock_guard<std::mutex> lock(callMutex);
    return journal();
}

namespace wglfake {
namespace {

// The list of extensions the double reports by default; reset restores it.
const char* const kAllExtensions =
    "WGL_ARB_extensions_string WGL_EXT_extensions_string WGL_NV_DX_interop WGL_NV_DX_interop2";

// Closing a device only clears open and never removes the entry, so devicesOpened counts every
// device opened since the last reset.
struct Device {
    void* dxDevice = nullptr;
    bool open = true;
};

// pendingFailures holds one injected error for each function name. nextHandle starts above zero,
// so each device or registration handle is non-null and differs from the null failure result.
// misuses counts calls that the double rejected as invalid use.
struct State {
    std::mutex mutex;
    std::optional<std::string> extensions{kAllExtensions};
    std::map<std::string, win32::DWORD> pendingFailures;
    std::function<void(const std::string&)> hook;
    std::uintptr_t nextHandle = 0x1000;
    std::map<win32::HANDLE, Device> devices;
    std::vector<Registration> registrations;
    void* lastDxDevice = nullptr;
    int misuses = 0;
};

// One State for the whole process, shared by every interop entry point and every test helper.
State& state() {
    static State instance;
    return instance;
}

// One interop call: counts it, answers an injected failure, else runs `body` under the lock; the hook runs
// after the lock is left.
template <class R, class Body>
R interopCall(const char* name, R failed, Body body) {
    // The call is recorded before any failure is injected, so glCallCount also counts attempts
    // that were made to fail.
    record(name);
    State& s = state();
    R result = failed;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        hook = s.hook;
        const auto pending = s.pendingFailures.find(name);
        // An injected failure is used up by one call. The body does not run, so no state changes,
        // and the caller gets `failed` with the injected last error.
        if (pending != s.pendingFailures.end()) {
            const win32::DWORD error = pending->second;
            s.pendingFailures.erase(pending);
            win32::SetLastError(error);
        } else {
            result = body(s);
        }
    }
    // The hook is copied under the lock and run after it, so a hook may call setters or interop
    // functions without deadlocking on s.mutex.
    if (hook) hook(name);
    return result;
}

// Runs under the caller's lock. It counts the misuse, sets the Win32 last error and returns the
// failure value in one step.
template <class R>
R misuse(State& s, R failed, win32::DWORD error) {
    ++s.misuses;
    win32::SetLastError(error);
    return failed;
}

// A handle that was never opened and one that has been closed are treated the same way.
bool deviceOpen(State& s, win32::HANDLE device) {
    const auto found = s.devices.find(device);
    return found != s.devices.end() && found->second.open;
}

// A linear search that matches only live registrations. Unregistered entries stay in the vector
// for registrations() to report, but they can no longer be locked or unregistered.
Registration* registrationOf(State& s, win32::HANDLE device, win32::HANDLE object) {
    for (auto& r : s.registrations)
        if (r.handle == object && r.device == device && r.registered) return &r;
    return nullptr;
}

}  // namespace

// nextHandle is not reset, so handles keep rising from test to test and a handle left over from an
// earlier test never matches a new device.
void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.extensions = kAllExtensions;
    s.pendingFailures.clear();
    s.hook = nullptr;
    s.devices.clear();
    s.registrations.clear();
    s.lastDxDevice = nullptr;
    s.misuses = 0;
}

// A null list makes wglGetExtensionsStringEXT return null, which models a driver without the
// extension-string entry point.
void setExtensions(const char* list) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.extensions = list ? std::optional<std::string>(list) : std::nullopt;
}

// A second call for the same function before the first is used replaces the pending error instead
// of queueing it.
void failNextCall(const std::string& function, win32::DWORD error) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pendingFailures[function] = error;
}

void setHook(std::function<void(const std::string&)> hook) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hook = std::move(hook);
}

int devicesOpened() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.devices.size());
}

// Unlike devicesOpened, this counts only devices that have not been closed.
int devicesOpen() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int open = 0;
    for (const auto& entry : s.devices) open += entry.second.open ? 1 : 0;
    return open;
}

void* lastDxDevice() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastDxDevice;
}

std::vector<Registration> registrations() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.registrations;
}

// Counts registrations that are still registered, whether or not they are locked.
int registrationsOpen() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int open = 0;
    for (const auto& r : s.registrations) open += r.registered ? 1 : 0;
    return open;
}

int misuses() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.misuses;
}

}  // namespace wglfake

// Each failure stores a reason in failure_ and returns early. display_ is set only after
// eglInitialize succeeds and context_ only after the context exists, so the destructor touches
// only what was made.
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
    // eglBindAPI applies to the calling thread, so desktop GL is chosen for the eglCreateContext
    // that follows.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        failure_ = "no desktop OpenGL through EGL";
        return;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    // No config and no surface are used: the context renders only into framebuffer objects of its
    // own.
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
        failure_ = "eglCreateContext failed";
        return;
    }
    context_ = context;
    // Throws if the context cannot be made current, so a constructor that returns without failure_
    // leaves the context current on this thread.
    makeCurrent();
}

// The display stays initialised for the life of the process: terminating it unloads Mesa's driver, which
// leaves a few of its own allocations unreachable.
EglTestContext::~EglTestContext() {
    // Releases the current context before destroying it. The display is left initialised, as the
    // comment above the destructor explains.
    if (display_) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_) eglDestroyContext(display_, context_);
    }
}

// Binds no draw or read surface: the tests draw only into framebuffers of their own.
void EglTestContext::makeCurrent() {
    if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
        throw std::runtime_error("eglMakeCurrent failed");
}

// Unlike makeCurrent, this ignores a failure of eglMakeCurrent.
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

// The same, for an entry point whose answer a test may set (answerNextGlCalls).
#define ZIRK_GL_ANSWERABLE(ret, name, params, args)                                                   \
    ret Zirk::GL::name params {                                                                       \
        zirktest::record(#name);                                                                      \
        if (const auto answer = zirktest::takeAnswer(#name)) return zirktest::answerAs<ret>(*answer); \
        using Function = ret(APIENTRY*) params;                                                       \
        static const auto function = reinterpret_cast<Function>(zirktest::resolve(#name));            \
        return function args;                                                                         \
    }

// Wraps a comma-separated list in parentheses so that it passes through the forwarding macros as a
// single argument.
#define P(...) (__VA_ARGS__)
// Each line defines one Zirk::GL function. Only glGetError, glCreateShader, glCreateProgram and
// glFenceSync accept preset answers.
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
ZIRK_GL_ANSWERABLE(GLenum, glGetError, P(), P())
ZIRK_GL_FORWARD(void, glGetBooleanv, P(GLenum a, GLboolean* b), P(a, b))
ZIRK_GL_FORWARD(void, glGetBooleani_v, P(GLenum a, GLuint b, GLboolean* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glGetIntegeri_v, P(GLenum a, GLuint b, GLint* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glEnablei, P(GLenum a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glDisablei, P(GLenum a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(GLboolean, glIsEnabledi, P(GLenum a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glColorMask, P(GLboolean a, GLboolean b, GLboolean c, GLboolean d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glColorMaski, P(GLuint a, GLboolean b, GLboolean c, GLboolean d, GLboolean e), P(a, b, c, d, e))
ZIRK_GL_FORWARD(void, glPolygonMode, P(GLenum a, GLenum b), P(a, b))
ZIRK_GL_FORWARD(void, glBlendFuncSeparate, P(GLenum a, GLenum b, GLenum c, GLenum d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glBlendFuncSeparatei, P(GLuint a, GLenum b, GLenum c, GLenum d, GLenum e), P(a, b, c, d, e))
ZIRK_GL_FORWARD(void, glBlendEquationSeparate, P(GLenum a, GLenum b), P(a, b))
ZIRK_GL_FORWARD(void, glBlendEquationSeparatei, P(GLuint a, GLenum b, GLenum c), P(a, b, c))
ZIRK_GL_FORWARD(void, glBlendEquation, P(GLenum a), P(a))
ZIRK_GL_FORWARD(void, glBlendEquationi, P(GLuint a, GLenum b), P(a, b))
ZIRK_GL_FORWARD(void, glGetFloati_v, P(GLenum a, GLuint b, GLfloat* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glClipControl, P(GLenum a, GLenum b), P(a, b))
ZIRK_GL_FORWARD(void, glViewportIndexedf, P(GLuint a, GLfloat b, GLfloat c, GLfloat d, GLfloat e), P(a, b, c, d, e))
ZIRK_GL_FORWARD(void, glGenQueries, P(GLsizei a, GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glCreateQueries, P(GLenum a, GLsizei b, GLuint* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glDeleteQueries, P(GLsizei a, const GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glBeginQuery, P(GLenum a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glEndQuery, P(GLenum a), P(a))
ZIRK_GL_FORWARD(void, glGetQueryiv, P(GLenum a, GLenum b, GLint* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glBeginConditionalRender, P(GLuint a, GLenum b), P(a, b))
ZIRK_GL_FORWARD(void, glEndConditionalRender, P(), P())
ZIRK_GL_ANSWERABLE(GLuint, glCreateShader, P(GLenum a), P(a))
ZIRK_GL_FORWARD(void, glShaderSource, P(GLuint a, GLsizei b, const GLchar* const* c, const GLint* d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glCompileShader, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glGetShaderiv, P(GLuint a, GLenum b, GLint* c), P(a, b, c))
ZIRK_GL_FORWARD(void, glGetShaderInfoLog, P(GLuint a, GLsizei b, GLsizei* c, GLchar* d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glGetShaderSource, P(GLuint a, GLsizei b, GLsizei* c, GLchar* d), P(a, b, c, d))
ZIRK_GL_ANSWERABLE(GLuint, glCreateProgram, P(), P())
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
ZIRK_GL_FORWARD(void, glGenSamplers, P(GLsizei a, GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glBindSampler, P(GLuint a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glSamplerParameteri, P(GLuint a, GLenum b, GLint c), P(a, b, c))
ZIRK_GL_FORWARD(void, glDeleteSamplers, P(GLsizei a, const GLuint* b), P(a, b))
ZIRK_GL_FORWARD(GLboolean, glIsSampler, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glObjectLabel, P(GLenum a, GLuint b, GLsizei c, const GLchar* d), P(a, b, c, d))
ZIRK_GL_FORWARD(void, glGetObjectLabel, P(GLenum a, GLuint b, GLsizei c, GLsizei* d, GLchar* e), P(a, b, c, d, e))
ZIRK_GL_FORWARD(void, glGenFramebuffers, P(GLsizei a, GLuint* b), P(a, b))
ZIRK_GL_FORWARD(void, glBindFramebuffer, P(GLenum a, GLuint b), P(a, b))
ZIRK_GL_FORWARD(void, glFramebufferTexture2D, P(GLenum a, GLenum b, GLenum c, GLuint d, GLint e), P(a, b, c, d, e))
ZIRK_GL_FORWARD(GLenum, glCheckFramebufferStatus, P(GLenum a), P(a))
ZIRK_GL_FORWARD(GLboolean, glIsFramebuffer, P(GLuint a), P(a))
ZIRK_GL_FORWARD(void, glDeleteFramebuffers, P(GLsizei a, const GLuint* b), P(a, b))
ZIRK_GL_ANSWERABLE(GLsync, glFenceSync, P(GLenum a, GLbitfield b), P(a, b))
ZIRK_GL_FORWARD(GLenum, glClientWaitSync, P(GLsync a, GLbitfield b, GLuint64 c), P(a, b, c))
ZIRK_GL_FORWARD(void, glDeleteSync, P(GLsync a), P(a))

// ---- WGL: the double of zirktest::wglfake.

namespace zirktest::wglfake {
namespace {

// Storage of the texture's size for `name`, made straight through GL (uncounted), with the binding of the
// current unit put back as it was.
void giveStorageOf(win32::ID3D11Texture2D& texture, GLuint name) {
    // Zero-initialised, so any field that GetDesc leaves unset reads as 0.
    win32::D3D11_TEXTURE2D_DESC desc{};
    texture.GetDesc(&desc);
    using GetIntegerv = void(APIENTRY*)(GLenum, GLint*);
    using BindTexture = void(APIENTRY*)(GLenum, GLuint);
    using TexImage2D = void(APIENTRY*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
    GLint bound = 0;
    // Calls the driver directly instead of the Zirk::GL wrappers, so registering a texture adds
    // nothing to the call counts that tests check.
    reinterpret_cast<GetIntegerv>(resolve("glGetIntegerv"))(GL_TEXTURE_BINDING_2D, &bound);
    const auto bind = reinterpret_cast<BindTexture>(resolve("glBindTexture"));
    bind(GL_TEXTURE_2D, name);
    // A null data pointer allocates RGBA8 storage of the Direct3D texture's width and height
    // without filling it.
    reinterpret_cast<TexImage2D>(resolve("glTexImage2D"))(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(desc.Width),
                                                          GLsizei(desc.Height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // Restores the 2D binding of the current unit only; the active texture unit itself is never
    // changed.
    bind(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

}  // namespace
}  // namespace zirktest::wglfake

namespace {
using zirktest::wglfake::interopCall;
using zirktest::wglfake::misuse;
using zirktest::wglfake::Registration;
using zirktest::wglfake::State;
using zirktest::wglfake::ERROR_INVALID_OPERATION;
using zirktest::wglfake::ERROR_NOT_SUPPORTED;
}  // namespace

// No real WGL context exists under EGL, so creating, binding and deleting one always fail with
// ERROR_NOT_SUPPORTED.
win32::HGLRC Zirk::GL::wglCreateContext(win32::HDC) {
    zirktest::record("wglCreateContext");
    win32::SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

win32::BOOL Zirk::GL::wglMakeCurrent(win32::HDC, win32::HGLRC) {
    zirktest::record("wglMakeCurrent");
    win32::SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

win32::BOOL Zirk::GL::wglDeleteContext(win32::HGLRC) {
    zirktest::record("wglDeleteContext");
    win32::SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

// The thread's EGL context stands for the WGL one.
win32::HGLRC Zirk::GL::wglGetCurrentContext() {
    zirktest::record("wglGetCurrentContext");
    // Returns null when no EGL context is current on this thread.
    return static_cast<win32::HGLRC>(eglGetCurrentContext());
}

// Only recorded, because the double's interop functions need no resolving.
void Zirk::GL::resolveDxInterop() { zirktest::record("resolveDxInterop"); }

// Holds s.mutex only while reading the pointer; the text then lives in State.
const char* Zirk::GL::wglGetExtensionsStringEXT() {
    zirktest::record("wglGetExtensionsStringEXT");
    State& s = zirktest::wglfake::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The text stays valid until the next setExtensions or reset, as a driver's stays for the context.
    return s.extensions ? s.extensions->c_str() : nullptr;
}

win32::HANDLE Zirk::GL::wglDXOpenDeviceNV(void* dxDevice) {
    return interopCall<win32::HANDLE>("wglDXOpenDeviceNV", nullptr, [&](State& s) -> win32::HANDLE {
        // A null Direct3D device counts as misuse, and no handle is used up.
        if (!dxDevice) return misuse<win32::HANDLE>(s, nullptr, win32::ERROR_INVALID_PARAMETER);
        const auto handle = reinterpret_cast<win32::HANDLE>(s.nextHandle++);
        s.devices[handle] = zirktest::wglfake::Device{dxDevice, true};
        s.lastDxDevice = dxDevice;
        return handle;
    });
}

// Refuses a device that is unknown or already closed, and any open device that still has live
// registrations.
win32::BOOL Zirk::GL::wglDXCloseDeviceNV(win32::HANDLE device) {
    return interopCall<win32::BOOL>("wglDXCloseDeviceNV", 0, [&](State& s) -> win32::BOOL {
        if (!zirktest::wglfake::deviceOpen(s, device)) return misuse<win32::BOOL>(s, 0, win32::ERROR_INVALID_HANDLE);
        for (const auto& r : s.registrations)
            if (r.device == device && r.registered) return misuse<win32::BOOL>(s, 0, ERROR_INVALID_OPERATION);
        // Only marks the entry closed, so the handle stays known and a second close counts as
        // misuse.
        s.devices[device].open = false;
        return 1;
    });
}

// The device must be open, and the object and GL name must be non-null. Only GL_TEXTURE_2D
// registrations get GL storage, and the new handle comes from the same counter as device handles.
win32::HANDLE Zirk::GL::wglDXRegisterObjectNV(win32::HANDLE device, void* dxObject, GLuint name, GLenum type,
                                              GLenum access) {
    return interopCall<win32::HANDLE>("wglDXRegisterObjectNV", nullptr, [&](State& s) -> win32::HANDLE {
        if (!zirktest::wglfake::deviceOpen(s, device))
            return misuse<win32::HANDLE>(s, nullptr, win32::ERROR_INVALID_HANDLE);
        if (!dxObject || name == 0) return misuse<win32::HANDLE>(s, nullptr, win32::ERROR_INVALID_PARAMETER);
        // A driver gives the GL name the Direct3D texture's storage, so that a framebuffer of it is complete.
        if (type == GL_TEXTURE_2D) zirktest::wglfake::giveStorageOf(*static_cast<win32::ID3D11Texture2D*>(dxObject), name);
        Registration r;
        r.handle = reinterpret_cast<win32::HANDLE>(s.nextHandle++);
        r.device = device;
        r.dxObject = dxObject;
        r.name = name;
        r.type = type;
        r.access = access;
        s.registrations.push_back(r);
        return r.handle;
    });
}

// Refuses a registration that is still locked. A successful call only clears registered, so the
// record stays visible to registrations().
win32::BOOL Zirk::GL::wglDXUnregisterObjectNV(win32::HANDLE device, win32::HANDLE object) {
    return interopCall<win32::BOOL>("wglDXUnregisterObjectNV", 0, [&](State& s) -> win32::BOOL {
        Registration* r = zirktest::wglfake::registrationOf(s, device, object);
        if (!r) return misuse<win32::BOOL>(s, 0, win32::ERROR_INVALID_HANDLE);
        if (r->locked) return misuse<win32::BOOL>(s, 0, ERROR_INVALID_OPERATION);
        r->registered = false;
        return 1;
    });
}

win32::BOOL Zirk::GL::wglDXLockObjectsNV(win32::HANDLE device, GLint count, win32::HANDLE* objects) {
    return interopCall<win32::BOOL>("wglDXLockObjectsNV", 0, [&](State& s) -> win32::BOOL {
        // The double accepts exactly one object per call; any other count, or a null array, counts
        // as misuse.
        if (count != 1 || !objects) return misuse<win32::BOOL>(s, 0, win32::ERROR_INVALID_PARAMETER);
        Registration* r = zirktest::wglfake::registrationOf(s, device, objects[0]);
        if (!r) return misuse<win32::BOOL>(s, 0, win32::ERROR_INVALID_HANDLE);
        // Locking an object that is already locked counts as misuse; locks counts only successful
        // locks.
        if (r->locked) return misuse<win32::BOOL>(s, 0, ERROR_INVALID_OPERATION);
        r->locked = true;
        ++r->locks;
        return 1;
    });
}

win32::BOOL Zirk::GL::wglDXUnlockObjectsNV(win32::HANDLE device, GLint count, win32::HANDLE* objects) {
    return interopCall<win32::BOOL>("wglDXUnlockObjectsNV", 0, [&](State& s) -> win32::BOOL {
        if (count != 1 || !objects) return misuse<win32::BOOL>(s, 0, win32::ERROR_INVALID_PARAMETER);
        Registration* r = zirktest::wglfake::registrationOf(s, device, objects[0]);
        if (!r) return misuse<win32::BOOL>(s, 0, win32::ERROR_INVALID_HANDLE);
        // Unlocking an object that is not locked counts as misuse; unlocks counts only successful
        // unlocks.
        if (!r->locked) return misuse<win32::BOOL>(s, 0, ERROR_INVALID_OPERATION);
        r->locked = false;
        ++r->unlocks;
        return 1;
    });
}
