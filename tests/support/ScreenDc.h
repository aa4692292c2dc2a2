#pragma once
// The screen's device context with the pixel format the OpenGL tests and benchmarks draw with (32-bit
// colour, double buffered) set on it; the caller releases it with ReleaseDC(nullptr, dc). Null when the
// format cannot be set, so that making a context on it fails. Free of the test framework: benchmarks use it.

#include "platform/opengl32/Gdi.h"

namespace zirktest {

inline win32::HDC screenDcForOpenGl() {
    win32::PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = win32::PFD_DRAW_TO_WINDOW | win32::PFD_SUPPORT_OPENGL | win32::PFD_DOUBLEBUFFER;
    pfd.cColorBits = 32;
    const win32::HDC dc = win32::GetDC(nullptr);
    if (dc != nullptr && win32::SetPixelFormat(dc, win32::ChoosePixelFormat(dc, &pfd), &pfd) == 1) return dc;
    if (dc != nullptr) win32::ReleaseDC(nullptr, dc);
    return nullptr;
}

}  // namespace zirktest
