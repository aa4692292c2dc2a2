#pragma once
// The WGL context functions of the system OpenGL library (libzirk_opengl32.so, loaded as
// "C:\Windows\System32\opengl32.dll"). Callers normally look them up by name; a test program that links
// the library may call them directly. The device contexts they take come from GDI (platform/opengl32/Gdi.h).

#include "platform/Win32Types.h"

namespace win32 {

extern "C" {
// A desktop OpenGL compatibility-profile context for the device context's pixel format. Null with
// ERROR_INVALID_HANDLE (unknown device context), ERROR_INVALID_PIXEL_FORMAT (no format set) or
// ERROR_GEN_FAILURE (Mesa could not give a context).
HGLRC wglCreateContext(HDC dc);
// A context current on another thread fails with ERROR_BUSY; the calling thread's own context is first
// made not current.
BOOL wglDeleteContext(HGLRC context);
// Makes `context` current on the calling thread, drawing into the device context's surface; a null
// context makes the thread's context not current (the device context is then ignored). Any failure also
// leaves the thread with no current context, as on Windows.
BOOL wglMakeCurrent(HDC dc, HGLRC context);
HGLRC wglGetCurrentContext();
HDC wglGetCurrentDC();
// The address of an OpenGL extension function or of a WGL extension function (wglGetExtensionsStringEXT,
// and the interop functions of platform/opengl32/WglDxInterop.h while the extension is listed); null
// without a current context, for functions this library exports, and for names Mesa does not know.
void (*wglGetProcAddress(const char* name))();
}

}  // namespace win32
