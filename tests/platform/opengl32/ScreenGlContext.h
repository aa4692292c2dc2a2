#pragma once
// A context of the system OpenGL library on a screen device context, called as its exports directly;
// made current on the calling thread when asked, released (if current) and deleted when it goes.

#include "platform/opengl32/Gdi.h"
#include "support/ScreenDc.h"
#include "platform/opengl32/Wgl.h"

#include <gtest/gtest.h>

namespace zirktest {

struct ScreenGlContext {
    explicit ScreenGlContext(bool makeCurrent = true) {
        dc = screenDcForOpenGl();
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
