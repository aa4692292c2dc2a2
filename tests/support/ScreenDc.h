#pragma once
// The screen's device context with the pixel format the OpenGL tests draw with (32-bit colour, double
// buffered) set on it; the caller releases it with ReleaseDC(nullptr, dc).

#include "platform/opengl32/Gdi.h"

#include <gtest/gtest.h>

namespace zirktest {

inline win32::HDC screenDcForOpenGl() {
    win32::PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = win32::PFD_DRAW_TO_WINDOW | win32::PFD_SUPPORT_OPENGL | win32::PFD_DOUBLEBUFFER;
    pfd.cColorBits = 32;
    const win32::HDC dc = win32::GetDC(nullptr);
    EXPECT_EQ(win32::SetPixelFormat(dc, win32::ChoosePixelFormat(dc, &pfd), &pfd), 1);
    return dc;
}

}  // namespace zirktest
