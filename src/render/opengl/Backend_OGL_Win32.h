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
    // Deletes the shader programs while the context can still be made current, then gives back the device
    // context taken for its own context.
    ~Backend_OGL_Win32() override;

    // Makes the back end's own context current (on every call); nothing for the application's context.
    void PlatformMakeCurrent() override;
    // Nothing: the own context stays current on the thread that used it last.
    void platformReleaseCurrent() override;
    // Presents the window's back buffer through a device context taken for the swap and given back after it.
    void platformSwapBuffers() override;

    win32::HDC deviceContext() const { return deviceContext_; }
    win32::HGLRC glContext() const { return glContext_; }

private:
    // The device context and the context made on a window, made before the back end itself.
    struct OwnContext {
        std::unique_ptr<IWindow> window;
        win32::HDC deviceContext = nullptr;
        win32::HGLRC glContext = nullptr;
        glm::ivec2 size{0, 0};
    };
    static OwnContext makeOwnContext(std::unique_ptr<IWindow> window);
    explicit Backend_OGL_Win32(OwnContext own);

    win32::HDC deviceContext_ = nullptr;
    win32::HGLRC glContext_ = nullptr;
};

}  // namespace Zirk
