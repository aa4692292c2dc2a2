#pragma once
// A context of the system OpenGL library on a screen device context, called as its exports directly;
// made current on the calling thread when asked, released (if current) and deleted when it goes.

#include "platform/opengl32/Gdi.h"
#include "platform/opengl32/Wgl.h"

#include <gtest/gtest.h>

namespace zirktest {

struct ScreenGlContext {
    explicit ScreenGlContext(bool makeCurrent = true) {
        win32::PIXELFORMATDESCRIPTOR pfd{};
        pfd.nSize = sizeof pfd;
        pfd.nVersion = 1;
        pfd.dwFlags = win32::PFD_DRAW_TO_WINDOW | win32::PFD_SUPPORT_OPENGL | win32::PFD_DOUBLEBUFFER;
        pfd.cColorBits = 32;
        dc = win32::GetDC(nullptr);
        EXPECT_EQ(win32::SetPixelFormat(dc, win32::ChoosePixelFormat(dc, &pfd), &pfd), 1);
        context = win32::wglCreateContext(dc);
        EXPECT_NE(context, nullptr);
        if (makeCurrent) {
            EXPECT_EQ(win32::wglMakeCurrent(dc, context), 1);
        }
    }
    ~ScreenGlContext() {
        if (win32::wglGetCurrentContext() == context) win32::wglMakeCurrent(nullptr, nullptr);
        EXPECT_EQ(win32::wglDeleteContext(context), 1);
        win32::ReleaseDC(nullptr, dc);
    }
    ScreenGlContext(const ScreenGlContext&) = delete;
    ScreenGlContext& operator=(const ScreenGlContext&) = delete;

    win32::HDC dc = nullptr;
    win32::HGLRC context = nullptr;
};

}  // namespace zirktest
