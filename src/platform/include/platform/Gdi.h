#pragma once
// GDI device contexts and pixel formats: the calls an OpenGL program makes before it has a context.
// A device context is a record of this library; an OpenGL context draws into an offscreen surface of the
// device context's size (see docs/platform.md).

#include "platform/Win32Types.h"

namespace win32 {

constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_INVALID_PIXEL_FORMAT = 2000;

constexpr DWORD PFD_DOUBLEBUFFER = 0x00000001;
constexpr DWORD PFD_DRAW_TO_WINDOW = 0x00000004;
constexpr DWORD PFD_DRAW_TO_BITMAP = 0x00000008;
constexpr DWORD PFD_SUPPORT_OPENGL = 0x00000020;
constexpr DWORD PFD_GENERIC_ACCELERATED = 0x00001000;
constexpr DWORD PFD_SWAP_LAYER_BUFFERS = 0x00000800;
constexpr BYTE PFD_TYPE_RGBA = 0;
constexpr BYTE PFD_MAIN_PLANE = 0;

struct PIXELFORMATDESCRIPTOR {
    WORD nSize;
    WORD nVersion;
    DWORD dwFlags;
    BYTE iPixelType;
    BYTE cColorBits;
    BYTE cRedBits;
    BYTE cRedShift;
    BYTE cGreenBits;
    BYTE cGreenShift;
    BYTE cBlueBits;
    BYTE cBlueShift;
    BYTE cAlphaBits;
    BYTE cAlphaShift;
    BYTE cAccumBits;
    BYTE cAccumRedBits;
    BYTE cAccumGreenBits;
    BYTE cAccumBlueBits;
    BYTE cAccumAlphaBits;
    BYTE cDepthBits;
    BYTE cStencilBits;
    BYTE cAuxBuffers;
    BYTE iLayerType;
    BYTE bReserved;
    DWORD dwLayerMask;
    DWORD dwVisibleMask;
    DWORD dwDamageMask;
};
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40, "PIXELFORMATDESCRIPTOR has the Windows layout");

// A new device context of the window's client area (its size read with GetClientRect, so an unknown
// window fails with ERROR_INVALID_WINDOW_HANDLE and gives null). A null window gives a context of the
// screen, 1920 by 1080. Each call gives a new context, to be handed back with ReleaseDC.
HDC GetDC(HWND window);

// Frees a context of GetDC. Returns 1 when it was released, 0 when the context is unknown or belongs to
// another window.
int ReleaseDC(HWND window, HDC dc);

// The index (from 1) of the format nearest to the description: 8-bit RGBA with a 24-bit depth and an
// 8-bit stencil buffer, double-buffered when the description asks for it. 0 with ERROR_INVALID_HANDLE for
// an unknown context, ERROR_INVALID_PARAMETER for a null description.
int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* description);

// Sets the pixel format of the context's window (of the context itself when it has no window). A window
// takes one format for its life: setting the same one again succeeds, another fails with
// ERROR_INVALID_PIXEL_FORMAT, as does an index that names no format.
BOOL SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR* description);

// The window's pixel format, 0 when none was set (or the context is unknown).
int GetPixelFormat(HDC dc);

// Presents the back buffer: the current OpenGL context's commands are flushed. Fails with
// ERROR_INVALID_HANDLE for an unknown context and ERROR_INVALID_PIXEL_FORMAT when no format was set.
BOOL SwapBuffers(HDC dc);

}  // namespace win32
