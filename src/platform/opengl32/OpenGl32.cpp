// The system OpenGL library: the OpenGL 1.0/1.1 exports and the WGL context functions, over Mesa's EGL on
// its surfaceless platform. Mesa's libraries are loaded privately (RTLD_LOCAL) so that their symbols never
// meet ours; every GL call goes through a pointer resolved from them.

#include "ForeignContexts.h"
#include "GlExports.h"
#include "Symbols.h"
#include "WglContexts.h"

#include "platform/opengl32/Gdi.h"
#include "platform/Forks.h"
#include "platform/Kernel.h"
#include "platform/Modules.h"
#include "platform/opengl32/GdiDriver.h"
#include "platform/opengl32/OpenGl32Testing.h"
#include "platform/opengl32/Wgl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace win32 {
namespace {

using opengl32::bindSymbol;
using opengl32::symbolAs;
using Proc = void (*)();

enum GlExport : std::size_t {
#define ZIRK_GL_INDEX(result, name, params, args) k_##name,
    ZIRK_GL_EXPORTS(ZIRK_GL_INDEX)
#undef ZIRK_GL_INDEX
        kGlExportCount
};

constexpr const char* kGlExportNames[] = {
#define ZIRK_GL_NAME(result, name, params, args) #name,
    ZIRK_GL_EXPORTS(ZIRK_GL_NAME)
#undef ZIRK_GL_NAME
};

constexpr std::string_view kWglExportNames[] = {
    "wglCreateContext", "wglDeleteContext", "wglMakeCurrent", "wglGetCurrentContext", "wglGetCurrentDC",
    "wglGetProcAddress",
};

bool isExported(std::string_view name) {
    for (const char* n : kGlExportNames)
        if (name == n) return true;
    return std::find(std::begin(kWglExportNames), std::end(kWglExportNames), name) != std::end(kWglExportNames);
}

Proc toProc(void* symbol) { return symbolAs<Proc>(symbol); }

// Mesa, loaded once on first need and kept for the life of the process.
struct Mesa {
    void* egl = nullptr;
    void* gl = nullptr;
    PFNEGLGETPROCADDRESSPROC getProcAddress = nullptr;
    PFNEGLINITIALIZEPROC initialize = nullptr;
    PFNEGLCHOOSECONFIGPROC chooseConfig = nullptr;
    PFNEGLBINDAPIPROC bindApi = nullptr;
    PFNEGLCREATECONTEXTPROC createContext = nullptr;
    PFNEGLDESTROYCONTEXTPROC destroyContext = nullptr;
    PFNEGLCREATEPBUFFERSURFACEPROC createPbufferSurface = nullptr;
    PFNEGLDESTROYSURFACEPROC destroySurface = nullptr;
    PFNEGLMAKECURRENTPROC makeCurrent = nullptr;
    PFNEGLGETCURRENTCONTEXTPROC getCurrentContext = nullptr;
    PFNEGLGETCURRENTSURFACEPROC getCurrentSurface = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    std::array<Proc, kGlExportCount> gl11{};
    bool usable = false;
};

void loadMesa(Mesa& m) {
    m.egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    m.gl = ::dlopen("libOpenGL.so.0", RTLD_NOW | RTLD_LOCAL);
    if (m.egl == nullptr || m.gl == nullptr) return;
    for (std::size_t i = 0; i < kGlExportCount; ++i) m.gl11[i] = toProc(::dlsym(m.gl, kGlExportNames[i]));
    if (!bindSymbol(m.egl, "eglGetProcAddress", m.getProcAddress) || !bindSymbol(m.egl, "eglInitialize", m.initialize) ||
        !bindSymbol(m.egl, "eglChooseConfig", m.chooseConfig) || !bindSymbol(m.egl, "eglBindAPI", m.bindApi) ||
        !bindSymbol(m.egl, "eglCreateContext", m.createContext) || !bindSymbol(m.egl, "eglDestroyContext", m.destroyContext) ||
        !bindSymbol(m.egl, "eglCreatePbufferSurface", m.createPbufferSurface) ||
        !bindSymbol(m.egl, "eglDestroySurface", m.destroySurface) || !bindSymbol(m.egl, "eglMakeCurrent", m.makeCurrent) ||
        !bindSymbol(m.egl, "eglGetCurrentContext", m.getCurrentContext) ||
        !bindSymbol(m.egl, "eglGetCurrentSurface", m.getCurrentSurface))
        return;
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(m.getProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) return;
    // The surfaceless platform needs no display server: surfaces are pbuffers in memory.
    m.display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (m.display == EGL_NO_DISPLAY || !m.initialize(m.display, &major, &minor)) return;
    const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                 EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                 EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_NONE};
    EGLint count = 0;
    if (!m.chooseConfig(m.display, attributes, &m.config, 1, &count) || count < 1) return;
    m.usable = true;
}

Mesa& mesa() {
    static Mesa* m = [] {
        auto* loaded = new Mesa;  // never destroyed: contexts may be used during exit
        loadMesa(*loaded);
        return loaded;
    }();
    return *m;
}

struct Context {
    EGLContext egl;
    int pixelFormat;
    std::thread::id owner;  // the thread it is current on; default when none
};

struct State {
    std::mutex mutex;
    std::map<HGLRC, std::unique_ptr<Context>> contexts;
    std::map<HDC, EGLSurface> surfaces;
    std::map<std::string, Proc, std::less<>> overriddenExtensions;
    std::array<std::atomic<Proc>, kGlExportCount> overriddenExports{};
    std::atomic<bool> dxInteropAdvertised{true};
};

State& state() {
    static auto* s = new State;  // never destroyed
    return *s;
}

// Held around calls of the driver (EGL).
const bool stateTakesPartInForks = detail::takePartInForks({detail::ForkOrder::OpenGlContexts, &state().mutex, true});

thread_local HGLRC currentContext = nullptr;
thread_local HDC currentDc = nullptr;

template <class R, class... A>
R ignored(A...) {
    return R();
}

template <class R, class... A>
Proc ignoredLike(R (*)(A...)) {
    return reinterpret_cast<Proc>(&ignored<R, A...>);
}

// What an exported function calls: a test's replacement, else Mesa's function, else (no Mesa) a function
// that ignores the call, as GL calls are ignored without a context.
Proc exportTarget(GlExport index, Proc ignoring) {
    Proc p = state().overriddenExports[index].load(std::memory_order_acquire);
    if (p == nullptr) p = mesa().gl11[index];
    return p != nullptr ? p : ignoring;
}

// Under the state's lock. The calling thread's context stops being current.
void releaseCurrentLocked(State& s) {
    if (currentContext == nullptr) return;
    auto& m = mesa();
    m.makeCurrent(m.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    const auto it = s.contexts.find(currentContext);
    if (it != s.contexts.end()) it->second->owner = std::thread::id();
    currentContext = nullptr;
    currentDc = nullptr;
}

// Under the state's lock. The calling thread's context as its record says, trusted only while EGL still has
// that context current: the application may have made its own EGL or GLX context current directly since. A
// stale record is dropped and its context is current nowhere again.
HGLRC heldCurrentLocked(State& s) {
    if (currentContext == nullptr) return nullptr;
    const auto it = s.contexts.find(currentContext);
    if (it != s.contexts.end() && mesa().getCurrentContext() == it->second->egl) return currentContext;
    if (it != s.contexts.end()) it->second->owner = std::thread::id();
    currentContext = nullptr;
    currentDc = nullptr;
    return nullptr;
}

HGLRC heldCurrent() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return heldCurrentLocked(s);
}

// Whether an EGL context is one of this library's own (current during runInContext's work).
bool isOwnEglContext(void* egl) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& entry : s.contexts)
        if (entry.second->egl == egl) return true;
    return false;
}

const char* extensionsString() {
    return state().dxInteropAdvertised.load() ? "WGL_EXT_extensions_string WGL_NV_DX_interop2"
                                              : "WGL_EXT_extensions_string";
}

const char* wglGetExtensionsStringEXT() { return extensionsString(); }

bool swapBuffers(HDC) {
    // The surfaces are single-buffered pbuffers: presenting means finishing the queued commands.
    if (currentContext != nullptr) reinterpret_cast<void (*)()>(exportTarget(k_glFlush, ignoredLike(static_cast<void (*)()>(nullptr))))();
    return true;
}

void releaseDeviceContext(HDC dc) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.surfaces.find(dc);
    if (it == s.surfaces.end()) return;
    // EGL keeps a surface that is still current until it is released.
    auto& m = mesa();
    m.destroySurface(m.display, it->second);
    s.surfaces.erase(it);
    if (currentDc == dc) currentDc = nullptr;
}

detail::OpenGlContextState contextState(HGLRC context) {
    if (context == nullptr) return detail::OpenGlContextState::Gone;
    if (context == heldCurrent()) return detail::OpenGlContextState::Current;
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.contexts.count(context) != 0) return detail::OpenGlContextState::Elsewhere;
    }
    switch (opengl32::foreignContextState(context)) {
    case opengl32::ForeignState::Current:
        return detail::OpenGlContextState::Current;
    case opengl32::ForeignState::Elsewhere:
        return detail::OpenGlContextState::Elsewhere;
    case opengl32::ForeignState::Gone:
    case opengl32::ForeignState::None:
        break;
    }
    return detail::OpenGlContextState::Gone;
}

// Only an application's context has objects left for it: a back end on one of the library's own makes its
// context current for every deletion.
void deleteObjects(HGLRC context, const detail::OpenGlObject* objects, std::size_t count,
                   const detail::OpenGlGroupMark* group) {
    opengl32::deleteInForeignContext(context, objects, count, group);
    // What waits for a context of the share group is deleted in the one current here, where it is of the group.
    if (group != nullptr) opengl32::currentForeignContext(nullptr, &isOwnEglContext);
}

bool currentDestroyed() { return opengl32::currentForeignContextDestroyed(&isOwnEglContext); }

const detail::OpenGlDriver kDriver{&swapBuffers,   &releaseDeviceContext, &contextState,
                                   &opengl32::holdCurrentContext, &deleteObjects, &currentDestroyed};

thread_local HGLRC workInCurrent = nullptr;

// Runs runInContext's work in the thread's current context, which it says while the work runs.
bool runInCurrent(HGLRC context, const std::function<bool()>& work) {
    struct Running {
        explicit Running(HGLRC c) { workInCurrent = c; }
        ~Running() { workInCurrent = nullptr; }
    } running(context);
    return work();
}

// GDI reaches this library's swaps and releases once it is loaded, and no longer once it is unloaded.
struct DriverRegistration {
    DriverRegistration() { detail::setOpenGlDriver(&kDriver); }
    ~DriverRegistration() { detail::setOpenGlDriver(nullptr); }
} driverRegistration;

}  // namespace

extern "C" {

#define ZIRK_GL_FORWARDER(result, name, params, args)                           \
    result name params {                                                         \
        using Function = result(*) params;                                       \
        return reinterpret_cast<Function>(exportTarget(k_##name, ignoredLike(Function()))) args; \
    }
ZIRK_GL_EXPORTS(ZIRK_GL_FORWARDER)
#undef ZIRK_GL_FORWARDER

HGLRC wglCreateContext(HDC dc) {
    detail::DeviceContextInfo info{};
    if (!detail::describeDeviceContext(dc, &info)) return nullptr;
    if (info.pixelFormat == 0) {
        SetLastError(ERROR_INVALID_PIXEL_FORMAT);
        return nullptr;
    }
    auto& m = mesa();
    if (!m.usable || !m.bindApi(EGL_OPENGL_API)) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    // No version asked for: like a WGL context, the newest compatibility profile the driver has.
    const EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    EGLContext egl = m.createContext(m.display, m.config, EGL_NO_CONTEXT, attributes);
    if (egl == EGL_NO_CONTEXT) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    auto context = std::make_unique<Context>(Context{egl, info.pixelFormat, std::thread::id()});
    const HGLRC handle = opengl32::newContextHandle();
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.contexts.emplace(handle, std::move(context));
    return handle;
}

BOOL wglDeleteContext(HGLRC context) {
    // The application made it and deletes it through its own API.
    if (opengl32::isForeignContext(context)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.contexts.find(context);
    if (it == s.contexts.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (context == heldCurrentLocked(s)) {
        releaseCurrentLocked(s);
    } else if (it->second->owner != std::thread::id()) {
        SetLastError(ERROR_BUSY);
        return 0;
    }
    auto& m = mesa();
    m.destroyContext(m.display, it->second->egl);
    s.contexts.erase(it);
    opengl32::forgetInteropContext(context);
    return 1;
}

BOOL wglMakeCurrent(HDC dc, HGLRC context) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    heldCurrentLocked(s);
    if (context == nullptr) {
        releaseCurrentLocked(s);
        opengl32::releaseForeignCurrent();
        return 1;
    }
    const auto fail = [&s](DWORD error) {
        releaseCurrentLocked(s);
        opengl32::releaseForeignCurrent();
        SetLastError(error);
        return 0;
    };
    const auto it = s.contexts.find(context);
    if (it == s.contexts.end()) {
        if (!opengl32::isForeignContext(context)) return fail(ERROR_INVALID_HANDLE);
        releaseCurrentLocked(s);
        if (opengl32::makeForeignCurrent(dc, context)) return 1;
        return fail(GetLastError());
    }
    Context& c = *it->second;
    detail::DeviceContextInfo info{};
    if (!detail::describeDeviceContext(dc, &info)) return fail(ERROR_INVALID_HANDLE);
    if (info.pixelFormat != c.pixelFormat) return fail(ERROR_INVALID_PIXEL_FORMAT);
    if (c.owner != std::thread::id() && c.owner != std::this_thread::get_id()) return fail(ERROR_BUSY);
    auto& m = mesa();
    auto surface = s.surfaces.find(dc);
    if (surface == s.surfaces.end()) {
        const EGLint size[] = {EGL_WIDTH, std::max<EGLint>(1, info.width), EGL_HEIGHT,
                               std::max<EGLint>(1, info.height), EGL_NONE};
        EGLSurface made = m.createPbufferSurface(m.display, m.config, size);
        if (made == EGL_NO_SURFACE) return fail(ERROR_NOT_ENOUGH_MEMORY);
        surface = s.surfaces.emplace(dc, made).first;
    }
    if (currentContext != nullptr && currentContext != context) {
        const auto previous = s.contexts.find(currentContext);
        if (previous != s.contexts.end()) previous->second->owner = std::thread::id();
    }
    // An application's GLX context would keep EGL from making one current.
    if (currentContext == nullptr) opengl32::releaseForeignCurrent();
    if (!m.makeCurrent(m.display, surface->second, surface->second, c.egl)) {
        currentContext = context;  // whatever EGL left current is released with it
        return fail(ERROR_GEN_FAILURE);
    }
    c.owner = std::this_thread::get_id();
    currentContext = context;
    currentDc = dc;
    return 1;
}

HGLRC wglGetCurrentContext() {
    if (HGLRC own = heldCurrent()) return own;
    return opengl32::currentForeignContext(nullptr, &isOwnEglContext);
}

HDC wglGetCurrentDC() {
    if (heldCurrent() != nullptr) return currentDc;
    HDC dc = nullptr;
    opengl32::currentForeignContext(&dc, &isOwnEglContext);
    return dc;
}

void (*wglGetProcAddress(const char* name))() {
    if (name == nullptr || wglGetCurrentContext() == nullptr || isExported(name)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto it = s.overriddenExtensions.find(std::string_view(name));
        if (it != s.overriddenExtensions.end()) return it->second;
    }
    if (std::strcmp(name, "wglGetExtensionsStringEXT") == 0)
        return reinterpret_cast<Proc>(&win32::wglGetExtensionsStringEXT);
    if (s.dxInteropAdvertised.load()) {
        if (Proc interop = opengl32::dxInteropFunction(name)) return interop;
    }
    // Mesa answers any name with a dispatch stub; only the functions its dispatcher knows are real.
    auto& m = mesa();
    if (std::strncmp(name, "gl", 2) != 0 || ::dlsym(m.gl, name) == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    Proc p = m.getProcAddress(name);
    if (p == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}

}  // extern "C"

namespace {
std::atomic<bool> countingOwnQueries{false};
std::atomic<std::uint64_t> ownQueries{0};
}  // namespace

void opengl32::noteOwnStateQuery() {
    if (countingOwnQueries.load(std::memory_order_relaxed)) ownQueries.fetch_add(1, std::memory_order_relaxed);
}

void testing::countOwnGlStateQueries(bool on) {
    if (on) {
        countingOwnQueries.store(false);
        ownQueries.store(0);
    }
    countingOwnQueries.store(on);
}

std::uint64_t testing::ownGlStateQueries() { return ownQueries.load(); }

opengl32::ContextHold& opengl32::contextHold() {
    thread_local ContextHold hold;
    return hold;
}

void opengl32::holdCurrentContext(bool held) {
    ContextHold& hold = contextHold();
    if (held) {
        ++hold.depth;
    } else if (hold.depth > 0 && --hold.depth == 0) {
        hold = ContextHold{};
    }
}

HGLRC opengl32::workInCurrentContext() { return workInCurrent; }

HGLRC opengl32::newContextHandle() {
    // Spaced like addresses of records; a process never makes so many contexts that the count wraps.
    static std::atomic<std::uintptr_t> last{0x10000};
    return reinterpret_cast<HGLRC>(last.fetch_add(0x10) + 0x10);
}

Proc opengl32::mesaGlFunction(const char* name) {
    auto& m = mesa();
    if (!m.usable) return nullptr;
    return toProc(::dlsym(m.gl, name));
}

bool opengl32::runInContext(HGLRC context, const std::function<bool()>& work) {
    if (context != nullptr && context == heldCurrent()) return runInCurrent(context, work);
    // An application's context is never taken from the thread it is current on; one found destroyed is gone.
    switch (foreignContextState(context)) {
    case ForeignState::Current:
        return runInCurrent(context, work);
    case ForeignState::Elsewhere:
        SetLastError(ERROR_BUSY);
        return false;
    case ForeignState::Gone:
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    case ForeignState::None:
        break;
    }
    auto& s = state();
    auto& m = mesa();
    Context* borrowed = nullptr;
    SavedCurrent saved;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto it = s.contexts.find(context);
        if (it == s.contexts.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        borrowed = it->second.get();
        if (borrowed->owner != std::thread::id()) {
            SetLastError(ERROR_BUSY);
            return false;
        }
        // The thread's context is given back after; where it could not be, the work waits for a thread that
        // can lend itself.
        if (!saveForSwitch(saved)) {
            SetLastError(ERROR_BUSY);
            return false;
        }
        // Surfaceless: the work only touches objects, never the default framebuffer.
        if (!m.makeCurrent(m.display, EGL_NO_SURFACE, EGL_NO_SURFACE, borrowed->egl)) {
            restoreSaved(saved);
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        // Owned by this thread meanwhile, so that no other thread takes or deletes it; the thread's own
        // context keeps its owner too, so it waits here to be given back.
        borrowed->owner = std::this_thread::get_id();
    }
    const bool done = work();
    const DWORD error = GetLastError();
    std::lock_guard<std::mutex> lock(s.mutex);
    borrowed->owner = std::thread::id();
    if (!restoreSaved(saved)) {
        m.makeCurrent(m.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        releaseCurrentLocked(s);  // as after any failed wglMakeCurrent: the thread has no context left
    }
    SetLastError(error);
    return done;
}

void testing::overrideGlFunction(const char* name, void (*function)()) {
    auto& s = state();
    for (std::size_t i = 0; i < kGlExportCount; ++i) {
        if (std::strcmp(name, kGlExportNames[i]) == 0) {
            s.overriddenExports[i].store(function, std::memory_order_release);
            return;
        }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    if (function == nullptr)
        s.overriddenExtensions.erase(std::string(name));
    else
        s.overriddenExtensions[name] = function;
}

void testing::setDxInteropAdvertised(bool advertised) { state().dxInteropAdvertised.store(advertised); }

}  // namespace win32
