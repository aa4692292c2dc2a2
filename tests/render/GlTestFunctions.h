#pragma once
// The renderer's GL and WGL entry points for tests: the GL ones forwarded to the system's OpenGL through
// EGL, with an EGL context without a surface to run them in; the WGL ones test doubles (below). Every call
// is counted by name. This object defines every entry point of GlFunctions.h, so a program that links it
// never links the loader's.

#include "platform/Win32Types.h"

#include <GL/glcorearb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zirktest {

// How many times the named entry point was called since the last reset.
int glCallCount(const std::string& name);
// Also clears the journal.
void resetGlCalls();
// From now on the names of the calls are also kept in order (until the next reset).
void startCallJournal();
std::vector<std::string> callJournal();

// The next `times` calls of the named entry point answer `value` without reaching GL, as a driver that is
// out of memory answers 0 to glFenceSync, or a lost context answers an error to every glGetError. Only
// the entry points that answer a value listed at ZIRK_GL_ANSWERABLE take it. Cleared by resetGlCalls too.
void answerNextGlCalls(const std::string& name, std::uint64_t value, int times = 1);
void clearGlAnswers();
// Runs with the entry point's name at every call of this thread or another, before the call reaches GL and
// outside every lock of the counting; null removes it. Removed by resetGlCalls too.
void setGlCallHook(std::function<void(const std::string&)> hook);

// The WGL double. There is no WGL here: the context functions fail with ERROR_NOT_SUPPORTED. The
// WGL_NV_DX_interop2 functions keep devices and registrations as a driver would, and count what a driver
// would refuse (unknown or closed handles, a second lock, an unlock without lock, unregistering a locked
// object, closing a device that still has registrations) as misuse, failing that call with
// ERROR_INVALID_HANDLE or ERROR_INVALID_OPERATION.
namespace wglfake {

constexpr win32::DWORD ERROR_NOT_SUPPORTED = 50;
constexpr win32::DWORD ERROR_INVALID_OPERATION = 4317;

struct Registration {
    win32::HANDLE handle = nullptr;
    win32::HANDLE device = nullptr;
    void* dxObject = nullptr;
    GLuint name = 0;
    GLenum type = 0;
    GLenum access = 0;
    int locks = 0;
    int unlocks = 0;
    bool locked = false;
    bool registered = true;
};

// Interop advertised, no device, no registration, no failure, no hook.
void reset();
// What wglGetExtensionsStringEXT answers; null makes it answer null.
void setExtensions(const char* list);
// The next call of the named interop function fails with `error` and changes nothing.
void failNextCall(const std::string& function, win32::DWORD error);
// Runs after each interop call (outside the double's lock) with the function's name.
void setHook(std::function<void(const std::string&)> hook);

int devicesOpened();
int devicesOpen();
// The Direct3D device given to the last wglDXOpenDeviceNV that succeeded.
void* lastDxDevice();
// Every registration since the reset, in order.
std::vector<Registration> registrations();
int registrationsOpen();
int misuses();

}  // namespace wglfake

// A desktop GL context on Mesa's surfaceless platform; current on the creating thread while it lives.
class EglTestContext {
public:
    EglTestContext();
    ~EglTestContext();
    EglTestContext(const EglTestContext&) = delete;
    EglTestContext& operator=(const EglTestContext&) = delete;

    bool valid() const { return context_ != nullptr; }
    const std::string& failure() const { return failure_; }
    void makeCurrent();
    void release();

private:
    void* display_ = nullptr;
    void* context_ = nullptr;
    std::string failure_;
};

}  // namespace zirktest
