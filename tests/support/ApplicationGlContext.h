#pragma once
// An application's own OpenGL context, made as a Linux application makes one: through EGL on Mesa's
// surfaceless platform with a pbuffer surface, or through GLX on an X server of the test's own (Xvfb) with
// a GLX pbuffer. Current on the calling thread once made; released and destroyed when it goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zirktest {

// EglCore: through EGL, a 4.5 context of the core profile, as programs that ask for it have. EglEs: through
// EGL, an OpenGL ES 3.2 context.
enum class AppGlApi { Egl, EglCore, Glx, EglEs };

const char* nameOf(AppGlApi api);
bool throughEgl(AppGlApi api);

// An X server of its own: Xvfb on the first free display number, stopped when this goes. Not running (with
// the reason) where Xvfb cannot start.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return pid_ > 0; }
    // ":<number>"
    const std::string& display() const { return display_; }
    const std::string& whyNotRunning() const { return why_; }

private:
    int pid_ = -1;
    std::string display_;
    std::string why_;
};

// The X errors reported while it lives are counted, in place of Xlib's default handler (which ends the
// process); the handler before is put back when it goes.
class XErrorsCounted {
public:
    XErrorsCounted();
    ~XErrorsCounted();
    XErrorsCounted(const XErrorsCounted&) = delete;
    XErrorsCounted& operator=(const XErrorsCounted&) = delete;

    int count() const;

private:
    void* previous_;
};

// What the API says is current on the calling thread.
struct CurrentGl {
    void* display = nullptr;
    void* context = nullptr;
    std::uintptr_t draw = 0;
    std::uintptr_t read = 0;

    bool operator==(const CurrentGl& other) const {
        return display == other.display && context == other.context && draw == other.draw && read == other.read;
    }
    bool operator!=(const CurrentGl& other) const { return !(*this == other); }
};

class ApplicationGlContext {
public:
    // GLX needs `xDisplay`, the name of a running X server. `shareWith`, a context of the same API, shares its
    // objects with the new one (a GLX one on its display connection, which must outlive the new context).
    ApplicationGlContext(AppGlApi api, const std::string& xDisplay = "", int width = 64, int height = 64,
                         const ApplicationGlContext* shareWith = nullptr);
    ~ApplicationGlContext();
    ApplicationGlContext(const ApplicationGlContext&) = delete;
    ApplicationGlContext& operator=(const ApplicationGlContext&) = delete;

    // Empty when the context was made and made current; else what failed.
    const std::string& error() const { return error_; }
    AppGlApi api() const { return api_; }

    // Directly through its API, in place of whatever context of either API is current on the thread.
    bool makeCurrent();
    bool release();
    // Destroyed by another thread while it stays current on this one, as an application's other thread may
    // destroy it; EGL and GLX keep it until it is released here (and this then only releases it). False when
    // the API refused.
    bool destroyOnAnotherThread();
    // Its surface (EGL) or pbuffer (GLX) destroyed the same way, while the context stays.
    bool destroySurfaceOnAnotherThread();
    // This context with its surfaces, as current() gives them while it is current.
    CurrentGl mine() const;
    // What the context's API says is current on the calling thread.
    CurrentGl current() const;

private:
    struct Impl;
    // Runs `destroy` on a thread of its own, unless `done`; then `done` says whether it destroyed.
    bool destroyOnAnotherThread(bool& done, const std::function<bool()>& destroy);
    AppGlApi api_;
    std::string error_;
    std::unique_ptr<Impl> impl_;
};

// What of a context a test destroys on another thread while it stays current (nothing, the context, or its
// surface); true where that was done.
enum class Destroyed { Nothing, Context, Surface };
bool destroyOnAnotherThread(ApplicationGlContext& context, Destroyed what);

}  // namespace zirktest
