#include "render/opengl/Backend_OGL_Win32.h"

#include "render/opengl/GlFunctions.h"
#include "render/window/WindowFactory.h"
#include "platform/Kernel.h"
#include "platform/opengl32/ContextState.h"
#include "platform/opengl32/Gdi.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/NotNull.h"
#include "RuntimeCommon/SystemUtils.h"

#include <sstream>
#include <utility>
#include <vector>

namespace Zirk {

namespace {

GlBackendDesc borrowedDesc(const Zirk_CompositorTexture& texture) {
    if (texture.graphicsAPI != Zirk_GraphicsAPI_OpenGL) makeErrorStream("Non-gl texture passed to Backend_OGL_APPLE");
    GlBackendDesc desc;
    desc.borrowedContext = true;
    return desc;
}

win32::HWND nativeWindowOf(IWindow* window) {
    return window ? static_cast<win32::HWND>(window->nativeHandle()) : nullptr;
}

// A device context of the window; a window without a native one (the null window) has none: asking GDI
// with a null handle would give the whole screen's.
win32::HDC deviceContextOf(win32::HWND window) {
    win32::HDC dc = window ? win32::GetDC(window) : nullptr;
    if (!dc) makeErrorStream("Unable to get device context from window");
    return dc;
}

win32::PIXELFORMATDESCRIPTOR pixelFormat() {
    win32::PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof(win32::PIXELFORMATDESCRIPTOR);
    pfd.nVersion = 1;
    pfd.dwFlags = win32::PFD_DRAW_TO_WINDOW | win32::PFD_DRAW_TO_BITMAP | win32::PFD_SUPPORT_OPENGL |
                  win32::PFD_DOUBLEBUFFER | win32::PFD_SWAP_LAYER_BUFFERS | win32::PFD_GENERIC_ACCELERATED;
    pfd.iPixelType = win32::PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cRedBits = 8;
    pfd.cGreenBits = 8;
    pfd.cBlueBits = 8;
    pfd.cAlphaBits = 8;
    pfd.iLayerType = win32::PFD_MAIN_PLANE;
    return pfd;
}

// What keeps a context current on this thread from being taken for one: it was destroyed while current.
std::string destroyedCurrentNote() {
    if (!win32::detail::currentOpenGlContextDestroyed()) return std::string();
    return ": the context current on this thread was destroyed while current (it lasts only until it is "
           "released, and nothing made in it would last); make a live context current for the submit";
}

// The two enumerations list the kinds in one order.
win32::detail::OpenGlObjectKind platformObjectKind(GlResourceKind kind) {
    using Platform = win32::detail::OpenGlObjectKind;
    static_assert(static_cast<int>(Platform::Texture) == static_cast<int>(GlResourceKind::Texture) &&
                      static_cast<int>(Platform::Buffer) == static_cast<int>(GlResourceKind::Buffer) &&
                      static_cast<int>(Platform::Framebuffer) == static_cast<int>(GlResourceKind::Framebuffer) &&
                      static_cast<int>(Platform::VertexArray) == static_cast<int>(GlResourceKind::VertexArray) &&
                      static_cast<int>(Platform::Shader) == static_cast<int>(GlResourceKind::Shader) &&
                      static_cast<int>(Platform::Program) == static_cast<int>(GlResourceKind::Program) &&
                      static_cast<int>(Platform::Sync) == static_cast<int>(GlResourceKind::Sync) &&
                      static_cast<int>(Platform::Sampler) == static_cast<int>(GlResourceKind::Sampler) &&
                      static_cast<int>(Platform::Query) == static_cast<int>(GlResourceKind::Query),
                  "one order of kinds");
    return static_cast<Platform>(kind);
}

std::unique_ptr<IWindow> hiddenWindow() {
    WindowSettings settings;
    settings.size = {128, 128};
    settings.hidden = true;
    return createWindow(settings);
}

}  // namespace

Backend_OGL_Win32::WglContext::WglContext(WglContext&& other) noexcept
    : window(std::exchange(other.window, nullptr)),
      deviceContext(std::exchange(other.deviceContext, nullptr)),
      glContext(std::exchange(other.glContext, nullptr)) {}

Backend_OGL_Win32::WglContext::~WglContext() {
    if (glContext && !GL::wglDeleteContext(glContext)) {
        // Still current on another thread: its surface stays with it.
        LogLine(LogSeverity::Warning, "wglDeleteContext: ") << lastErrorText();
        return;
    }
    if (deviceContext) win32::ReleaseDC(window, deviceContext);
}

Backend_OGL_Win32::OwnContext Backend_OGL_Win32::makeOwnContext(std::unique_ptr<IWindow> window) {
    OwnContext own;
    own.window = NotNull<std::unique_ptr<IWindow>>::check(std::move(window));
    own.context.window = nativeWindowOf(own.window.get());
    own.context.deviceContext = deviceContextOf(own.context.window);
    const auto pfd = pixelFormat();
    const int format = win32::ChoosePixelFormat(own.context.deviceContext, &pfd);
    if (format == 0) makeErrorStream("ChoosePixelFormat: ") << lastErrorText();
    if (!win32::SetPixelFormat(own.context.deviceContext, format, &pfd)) makeErrorStream("SetPixelFormat: ") << lastErrorText();
    own.context.glContext = GL::wglCreateContext(own.context.deviceContext);
    if (!own.context.glContext) makeErrorStream("wglCreateContext: ") << lastErrorText();
    own.size = own.window->size();
    return own;
}

Backend_OGL_Win32::Backend_OGL_Win32(const Zirk_CompositorTexture& texture) : Backend_OGL(borrowedDesc(texture)) {
    borrowed_ = GL::wglGetCurrentContext();
    // Before anything is made in it.
    if (borrowed_ == nullptr) makeErrorStream("No OpenGL context is current") << destroyedCurrentNote();
    initGlContext();
}

Backend_OGL_Win32::Backend_OGL_Win32() : Backend_OGL_Win32(hiddenWindow()) {}

Backend_OGL_Win32::Backend_OGL_Win32(std::unique_ptr<IWindow> window)
    : Backend_OGL_Win32(makeOwnContext(std::move(window))) {}

Backend_OGL_Win32::Backend_OGL_Win32(OwnContext own)
    : Backend_OGL(GlBackendDesc{false, own.size.x, own.size.y, std::move(own.window)}), own_(std::move(own.context)) {
    initGlContext();
}

// The context goes with `own_`, after this and before the window. Objects in an application's context that is
// not current here are deleted there by the system OpenGL library, now or once the library is there again.
Backend_OGL_Win32::~Backend_OGL_Win32() {
    releaseGlObjects();
    if (!borrowedContext()) return;
    const auto left = takeObjectsLeft();
    if (left.empty()) return;
    std::vector<win32::detail::OpenGlObject> objects;
    objects.reserve(left.size());
    for (const auto& [kind, name] : left) objects.push_back({platformObjectKind(kind), name});
    win32::detail::OpenGlGroupMark mark;
    const bool marked = groupMarkSampler() != 0 && label().size() < sizeof mark.label;
    if (marked) {
        mark.sampler = groupMarkSampler();
        label().copy(mark.label, label().size());
    }
    // Once the back end's context is gone, what is left is what its share group keeps, for a context of it.
    const win32::HGLRC context = contextGone() ? nullptr : borrowed_;
    LogLine(LogSeverity::Debug, "The OpenGL context of the back end's objects is not current here: ")
        << objects.size() << " of them are deleted " << (context ? "there" : "in a context of its share group")
        << platformContextNames();
    win32::detail::deleteInOpenGlContext(context, objects.data(), objects.size(), marked ? &mark : nullptr);
}

void Backend_OGL_Win32::PlatformMakeCurrent() {
    if (borrowedContext()) return;
    if (!own_.deviceContext || !own_.glContext) makeErrorStream("PlatformMakeCurrent with no context");
    if (!GL::wglMakeCurrent(own_.deviceContext, own_.glContext)) makeErrorStream("wglMakeCurrent: ") << lastErrorText();
}

void Backend_OGL_Win32::platformReleaseCurrent() {}

GlContextPlace Backend_OGL_Win32::platformContextPlace() {
    if (!borrowedContext()) return GlContextPlace::Current;
    const win32::HGLRC current = GL::wglGetCurrentContext();
    if (current == nullptr) return GlContextPlace::NoneCurrent;
    if (current == borrowed_) return GlContextPlace::Current;
    // A handle is never given to a later context, so the back end's context is gone once its handle is.
    if (win32::detail::openGlContextState(borrowed_) != win32::detail::OpenGlContextState::Gone)
        return GlContextPlace::Elsewhere;
    return GlContextPlace::Gone;
}

std::string Backend_OGL_Win32::platformContextNames() {
    std::ostringstream names;
    names << " (the back end's: " << static_cast<const void*>(borrowed_)
          << "; current: " << static_cast<const void*>(GL::wglGetCurrentContext()) << ")" << destroyedCurrentNote();
    return names.str();
}

void Backend_OGL_Win32::platformHoldContext(bool held) noexcept {
    if (borrowedContext()) win32::detail::holdOpenGlContext(held);
}

void Backend_OGL_Win32::platformSwapBuffers() {
    const win32::HWND hwnd = nativeWindowOf(window());
    const win32::HDC dc = deviceContextOf(hwnd);
    const win32::BOOL swapped = win32::SwapBuffers(dc);
    const std::string error = swapped ? std::string() : lastErrorText();
    // One device context per frame left behind would exhaust the process's device contexts.
    win32::ReleaseDC(hwnd, dc);
    if (!swapped) makeErrorStream("SwapBuffers: ") << error;
}

}  // namespace Zirk
