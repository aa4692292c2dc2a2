#pragma once
// Zirk::Backend_OGL_Win32: the OpenGL back end on a WGL context, either the application's (current on the
// calling thread when the back end is made; the back end never changes which context is current) or one
// of its own on a window (by default a hidden 128 x 128 window of the window layer).

#include "render/opengl/Backend_OGL.h"

#include "platform/Win32Types.h"

namespace Zirk {

class Backend_OGL_Win32 : public Backend_OGL {
public:
    // On the application's current context. The record must be an OpenGL one ("Non-gl texture passed to
    // Backend_OGL_APPLE"); nothing else of it is read.
    explicit Backend_OGL_Win32(const Zirk_CompositorTexture& texture);
    // On a context of its own, on a hidden 128 x 128 window.
    Backend_OGL_Win32();
    // On a context of its own, on `window` (taken over; an empty one throws the NotNull error).
    explicit Backend_OGL_Win32(std::unique_ptr<IWindow> window);
    // Deletes its own GL objects while the context can still be made current, then its own context, and
    // gives back the device context taken for it.
    ~Backend_OGL_Win32() override;

    // Makes the back end's own context current (on every call); nothing for the application's context.
    void PlatformMakeCurrent() override;
    // Nothing: the own context stays current on the thread that used it last.
    void platformReleaseCurrent() override;
    // Presents the window's back buffer through a device context taken for the swap and given back after it.
    void platformSwapBuffers() override;
    // The application's context: compared with the one current on the calling thread, and when that is
    // another, asked of the system OpenGL library whether it still exists.
    GlContextPlace platformContextPlace() override;
    std::string platformContextNames() override;
    void platformHoldContext(bool held) noexcept override;

    win32::HDC deviceContext() const { return own_.deviceContext; }
    win32::HGLRC glContext() const { return own_.glContext; }

private:
    // A context made on a window and the device context it was made on; deleted and given back when this
    // goes, that is also when the back end's construction fails after they were made. A context still
    // current on another thread cannot be deleted: both are then left as they are, with a warning.
    struct WglContext {
        win32::HWND window = nullptr;
        win32::HDC deviceContext = nullptr;
        win32::HGLRC glContext = nullptr;

        WglContext() = default;
        WglContext(WglContext&& other) noexcept;
        WglContext& operator=(WglContext&&) = delete;
        ~WglContext();
    };
    // The window and its context, made before the back end itself.
    struct OwnContext {
        std::unique_ptr<IWindow> window;
        WglContext context;
        glm::ivec2 size{0, 0};
    };
    static OwnContext makeOwnContext(std::unique_ptr<IWindow> window);
    explicit Backend_OGL_Win32(OwnContext own);

    WglContext own_;
    // The application's context, current when the back end was made; null for one of its own.
    win32::HGLRC borrowed_ = nullptr;
};

}  // namespace Zirk
