/*
 * Test support for offscreen GL: it starts a private Xvfb server and makes pbuffer-backed contexts
 * through surfaceless EGL (desktop GL, a 4.5 core profile or ES 3.2) or through GLX on an X
 * display. Failures are reported through error_ text rather than exceptions, and a context may
 * share only with one of the same API. The context or its surface can be destroyed from a separate
 * thread, and flags in Impl keep the destructor from freeing that handle again. XErrorsCounted
 * swaps in a process-wide X error handler that counts errors.
 */
#include "support/ApplicationGlContext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glx.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace zirktest {

namespace {

// Closing the last X display unloads the GLX driver, and a driver loaded again later starts afresh: what the
// first load allocated once for the process is then reachable from nothing, and the leak checker of a
// sanitizer build reports it. Keeping every loaded driver module (a path with "/dri/") keeps it reachable.
void keepDriversLoaded() {
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            // RTLD_NOLOAD only takes another reference to an already loaded module, and
            // RTLD_NODELETE keeps it mapped after every dlclose.
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/dri/") != nullptr)
                ::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            // Returning 0 continues the iteration over all loaded modules.
            return 0;
        },
        nullptr);
}

}  // namespace

// Gives the enum's name. Glx is reached after the switch, so any value outside the four also reads
// "Glx".
const char* nameOf(AppGlApi api) {
    switch (api) {
        case AppGlApi::Egl:
            return "Egl";
        case AppGlApi::EglCore:
            return "EglCore";
        case AppGlApi::EglEs:
            return "EglEs";
        case AppGlApi::Glx:
            break;
    }
    return "Glx";
}

// Every API except Glx goes through EGL.
bool throughEgl(AppGlApi api) { return api != AppGlApi::Glx; }

// --- Xvfb

XvfbServer::XvfbServer() {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of Xvfb and out of any other program this process starts.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        why_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The server writes its display number to this descriptor once it accepts clients.
        const int fd = ::dup(pipeFds[1]);
        const std::string fdText = std::to_string(fd);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
        }
        // -noreset: a server that resets when its last client goes refuses the next one for a moment.
        ::execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
                 "640x480x24", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent's write end is already closed, so a server that exits or never starts gives end
    // of file at the reader.
    if (pid < 0) {
        why_ = std::string("fork: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        return;
    }
    // Reads the display number one character at a time until a newline, end of file, a read error
    // or 30 s without data; "99\n" gives display ":99".
    std::string number;
    pollfd reader{pipeFds[0], POLLIN, 0};
    // Only a server that never comes up takes this long.
    while (::poll(&reader, 1, 30000) > 0) {
        char c = 0;
        if (::read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(pipeFds[0]);
    // An empty number covers an exec failure, an early exit and a timeout. The child is killed and
    // reaped so no process is left.
    if (number.empty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        why_ = "Xvfb did not start (is the xvfb package installed?)";
        return;
    }
    // pid_ is set only here, so the destructor signals only a server that reported its display.
    pid_ = pid;
    display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

// --- Contexts

struct ApplicationGlContext::Impl {
    // EGL
    EGLDisplay eglDisplay = EGL_NO_DISPLAY;
    EGLContext eglContext = EGL_NO_CONTEXT;
    EGLSurface eglSurface = EGL_NO_SURFACE;
    // These flags let the destructor skip a context or surface that destroyOnAnotherThread has
    // already freed.
    bool destroyed = false;  // by destroyOnAnotherThread
    bool surfaceDestroyed = false;  // by destroySurfaceOnAnotherThread
    // GLX
    Display* xDisplay = nullptr;
    // False for a GLX context sharing with another, which borrows that context's connection; only
    // the owner closes it.
    bool ownsDisplay = true;  // not where the display connection is the context it shares with's
    GLXContext glxContext = nullptr;
    GLXPbuffer glxPbuffer = 0;
};

namespace {

std::string eglFailure(const char* what) {
    char code[16];
    // eglGetError reports the latest error of the calling thread, printed in hex with at least
    // four digits.
    std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(eglGetError()));
    return std::string(what) + " failed: " + code;
}

}  // namespace

ApplicationGlContext::ApplicationGlContext(AppGlApi api, const std::string& xDisplay, int width, int height,
                                           const ApplicationGlContext* shareWith)
    : api_(api), impl_(std::make_unique<Impl>()) {
    Impl& i = *impl_;
    // A shared context is refused across APIs before anything is made.
    if (shareWith != nullptr && shareWith->api_ != api) {
        error_ = "only contexts of one API share here";
        return;
    }
    if (throughEgl(api)) {
        const auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        // A missing eglGetPlatformDisplayEXT leaves no display, which is reported with the same
        // eglInitialize failure text.
        i.eglDisplay = getPlatformDisplay ? getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY,
                                                               nullptr)
                                          : EGL_NO_DISPLAY;
        EGLint major = 0, minor = 0;
        if (i.eglDisplay == EGL_NO_DISPLAY || !eglInitialize(i.eglDisplay, &major, &minor)) {
            error_ = eglFailure("eglInitialize");
            return;
        }
        const bool es = api == AppGlApi::EglEs;
        // Asks for one config with a pbuffer surface and 8-bit RGBA, able to render ES 3 for EglEs
        // and desktop GL otherwise.
        const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                     es ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_BIT,
                                     EGL_RED_SIZE,      8,               EGL_GREEN_SIZE,      8,
                                     EGL_BLUE_SIZE,     8,               EGL_ALPHA_SIZE,      8,
                                     EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        if (!eglChooseConfig(i.eglDisplay, attributes, &config, 1, &count) || count < 1) {
            error_ = eglFailure("eglChooseConfig");
            return;
        }
        // The bound API is per thread and decides what kind of context eglCreateContext makes, so
        // it is bound first.
        if (!eglBindAPI(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API)) {
            error_ = eglFailure("eglBindAPI");
            return;
        }
        const EGLint core[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        const EGLint es32[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        // EglCore asks for a 4.5 core profile and EglEs for 3.2. Egl passes no attributes and
        // takes the driver's default.
        i.eglContext = eglCreateContext(i.eglDisplay, config,
                                        shareWith != nullptr ? shareWith->impl_->eglContext : EGL_NO_CONTEXT,
                                        api == AppGlApi::EglCore ? core : es ? es32 : nullptr);
        // Each failure returns with error_ set, and whatever was made so far is released by the
        // destructor.
        if (i.eglContext == EGL_NO_CONTEXT) {
            error_ = eglFailure("eglCreateContext");
            return;
        }
        const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        i.eglSurface = eglCreatePbufferSurface(i.eglDisplay, config, size);
        if (i.eglSurface == EGL_NO_SURFACE) {
            error_ = eglFailure("eglCreatePbufferSurface");
            return;
        }
    } else {
        // A sharing GLX context reuses the shared context's connection instead of opening the
        // named display.
        i.ownsDisplay = shareWith == nullptr;
        i.xDisplay = shareWith != nullptr ? shareWith->impl_->xDisplay : XOpenDisplay(xDisplay.c_str());
        if (i.xDisplay == nullptr) {
            error_ = "XOpenDisplay(" + xDisplay + ") failed";
            return;
        }
        const int attributes[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                                  GLX_RED_SIZE,      8,               GLX_GREEN_SIZE,  8,
                                  GLX_BLUE_SIZE,     8,               GLX_ALPHA_SIZE,  8,
                                  None};
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(i.xDisplay, DefaultScreen(i.xDisplay), attributes, &count);
        if (configs == nullptr || count < 1) {
            if (configs) XFree(configs);
            error_ = "glXChooseFBConfig found no pbuffer configuration";
            return;
        }
        // The chosen config is copied out before the list is freed.
        const GLXFBConfig config = configs[0];
        XFree(configs);
        i.glxContext = glXCreateNewContext(i.xDisplay, config, GLX_RGBA_TYPE,
                                           shareWith != nullptr ? shareWith->impl_->glxContext : nullptr, True);
        if (i.glxContext == nullptr) {
            error_ = "glXCreateNewContext failed";
            return;
        }
        const int size[] = {GLX_PBUFFER_WIDTH, width, GLX_PBUFFER_HEIGHT, height, None};
        i.glxPbuffer = glXCreatePbuffer(i.xDisplay, config, size);
        if (i.glxPbuffer == 0) {
            error_ = "glXCreatePbuffer failed";
            return;
        }
    }
    // On success the constructor leaves the new context current on the constructing thread.
    if (!makeCurrent()) error_ = "making the context current failed";
}

ApplicationGlContext::~ApplicationGlContext() {
    Impl& i = *impl_;
    if (throughEgl(api_)) {
        // No display means construction failed before anything was made, so there is nothing to
        // release.
        if (i.eglDisplay == EGL_NO_DISPLAY) return;
        // Unbinds first when this context is current on this thread, so it is not destroyed while
        // bound here.
        if (eglGetCurrentContext() == i.eglContext) eglMakeCurrent(i.eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (i.eglSurface != EGL_NO_SURFACE && !i.surfaceDestroyed) eglDestroySurface(i.eglDisplay, i.eglSurface);
        if (i.eglContext != EGL_NO_CONTEXT && !i.destroyed) eglDestroyContext(i.eglDisplay, i.eglContext);
        // The thread's API is EGL's own per-thread state, which the next context made here must not inherit.
        if (api_ == AppGlApi::EglEs) eglBindAPI(EGL_OPENGL_API);
        // Not terminated: the display is the process's one surfaceless display, the library's too.
    } else {
        if (i.xDisplay == nullptr) return;
        if (glXGetCurrentContext() == i.glxContext) glXMakeContextCurrent(i.xDisplay, None, None, nullptr);
        if (i.glxPbuffer != 0 && !i.surfaceDestroyed) glXDestroyPbuffer(i.xDisplay, i.glxPbuffer);
        if (i.glxContext != nullptr && !i.destroyed) glXDestroyContext(i.xDisplay, i.glxContext);
        // A borrowed connection stays open for the context that owns it.
        if (!i.ownsDisplay) return;
        // Must come before XCloseDisplay, the call that would unload the drivers.
        keepDriversLoaded();
        XCloseDisplay(i.xDisplay);
    }
}

bool ApplicationGlContext::makeCurrent() {
    Impl& i = *impl_;
    // Whatever context of the other API is current goes first: neither API makes one current over the other's.
    if (throughEgl(api_)) {
        if (glXGetCurrentContext() != nullptr && glXMakeContextCurrent(glXGetCurrentDisplay(), None, None, nullptr) != True)
            return false;
        return eglMakeCurrent(i.eglDisplay, i.eglSurface, i.eglSurface, i.eglContext) == EGL_TRUE;
    }
    if (eglGetCurrentContext() != EGL_NO_CONTEXT &&
        eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) != EGL_TRUE)
        return false;
    return glXMakeContextCurrent(i.xDisplay, i.glxPbuffer, i.glxPbuffer, i.glxContext) == True;
}

bool ApplicationGlContext::release() {
    // Unbinds whatever is current for this object's API on the calling thread, not only this
    // context.
    Impl& i = *impl_;
    if (throughEgl(api_))
        return eglMakeCurrent(i.eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
    return glXMakeContextCurrent(i.xDisplay, None, None, nullptr) == True;
}

bool ApplicationGlContext::destroyOnAnotherThread(bool& done, const std::function<bool()>& destroy) {
    // A second destruction of the same handle is refused and reports false.
    if (done) return false;
    bool destroyed = false;
    // join makes the destroy finish before done is set, which also keeps the captured references
    // valid.
    std::thread([&] { destroyed = destroy(); }).join();
    // The display connection was used by one thread at a time: its requests are sent before it is used here.
    if (!throughEgl(api_)) XSync(impl_->xDisplay, False);
    // done is set only when destroy succeeded, so after a failure the destructor still frees the
    // handle.
    done = destroyed;
    return destroyed;
}

bool ApplicationGlContext::destroyOnAnotherThread() {
    Impl& i = *impl_;
    return destroyOnAnotherThread(i.destroyed, [&] {
        if (throughEgl(api_)) return eglDestroyContext(i.eglDisplay, i.eglContext) == EGL_TRUE;
        // glXDestroyContext returns nothing, so the GLX path reports success; X errors arrive
        // later and can be counted with XErrorsCounted.
        glXDestroyContext(i.xDisplay, i.glxContext);
        return true;
    });
}

bool ApplicationGlContext::destroySurfaceOnAnotherThread() {
    Impl& i = *impl_;
    return destroyOnAnotherThread(i.surfaceDestroyed, [&] {
        if (throughEgl(api_)) return eglDestroySurface(i.eglDisplay, i.eglSurface) == EGL_TRUE;
        // As with the context, glXDestroyPbuffer returns nothing, so success is assumed.
        glXDestroyPbuffer(i.xDisplay, i.glxPbuffer);
        return true;
    });
}

namespace {
// There is one counter for the process, because the Xlib error handler is process-wide, so nested
// XErrorsCounted objects share and reset the same count.
std::atomic<int> xErrors{0};
int countXError(Display*, XErrorEvent*) {
    xErrors.fetch_add(1);
    // Counting and returning keeps an X error from ending the process as the default Xlib handler
    // would.
    return 0;
}
}  // namespace

// Installs the counter and keeps the previous handler to restore later; the count restarts at
// zero.
XErrorsCounted::XErrorsCounted() : previous_(reinterpret_cast<void*>(XSetErrorHandler(&countXError))) {
    xErrors.store(0);
}

XErrorsCounted::~XErrorsCounted() { XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_)); }

int XErrorsCounted::count() const { return xErrors.load(); }

// Gives this object's display, context and surfaces in the same shape as current(), so a test can
// compare them. The one pbuffer or surface is both the draw and the read surface.
CurrentGl ApplicationGlContext::mine() const {
    const Impl& i = *impl_;
    if (throughEgl(api_))
        return {i.eglDisplay, i.eglContext, reinterpret_cast<std::uintptr_t>(i.eglSurface),
                reinterpret_cast<std::uintptr_t>(i.eglSurface)};
    return {i.xDisplay, i.glxContext, i.glxPbuffer, i.glxPbuffer};
}

CurrentGl ApplicationGlContext::current() const {
    // Queries the calling thread's current bindings for the API this object uses.
    if (throughEgl(api_))
        return {eglGetCurrentDisplay(), eglGetCurrentContext(),
                reinterpret_cast<std::uintptr_t>(eglGetCurrentSurface(EGL_DRAW)),
                reinterpret_cast<std::uintptr_t>(eglGetCurrentSurface(EGL_READ))};
    return {glXGetCurrentDisplay(), glXGetCurrentContext(), glXGetCurrentDrawable(), glXGetCurrentReadDrawable()};
}

bool destroyOnAnotherThread(ApplicationGlContext& context, Destroyed what) {
    switch (what) {
        case Destroyed::Context:
            return context.destroyOnAnotherThread();
        case Destroyed::Surface:
            return context.destroySurfaceOnAnotherThread();
        // Destroying nothing reports success without touching the context.
        case Destroyed::Nothing:
            break;
    }
    return true;
}

}  // namespace zirktest
