#pragma once
// What the OpenGL library asks of GDI, and what GDI hands on to it: the OpenGL library (libzirk_opengl32)
// links the platform library and registers its driver when it is loaded, as an installable client driver
// plugs into GDI on Windows. Not for other callers.

#include "platform/Win32Types.h"
#include "platform/opengl32/ContextState.h"

namespace win32::detail {

struct DeviceContextInfo {
    HWND window;  // null: the screen
    LONG width;
    LONG height;
    int pixelFormat;  // 0: none set
};

// The record of a live device context; false with ERROR_INVALID_HANDLE when the context is unknown.
bool describeDeviceContext(HDC dc, DeviceContextInfo* info);

struct OpenGlDriver {
    // SwapBuffers of a context with a pixel format; false with the last error set when it fails.
    bool (*swapBuffers)(HDC dc);
    // A device context is being released: whatever the driver keeps for it goes.
    void (*releaseDeviceContext)(HDC dc);
    // What openGlContextState answers, and what holdOpenGlContext does.
    OpenGlContextState (*contextState)(HGLRC context);
    void (*holdContext)(bool held);
    // What deleteInOpenGlContext and currentOpenGlContextDestroyed do.
    void (*deleteObjects)(HGLRC context, const OpenGlObject* objects, std::size_t count, const OpenGlGroupMark* group);
    bool (*currentDestroyed)();
};

// Installed once; later calls replace it. Null removes it.
void setOpenGlDriver(const OpenGlDriver* driver);

// The test controls' look at a call of the OpenGL library (counted; true with the injected error set as the
// last error when a test asked it to fail), as every stand-in of the platform library makes it.
bool openGlInjectedFailure(const char* call, DWORD* error);

}  // namespace win32::detail
