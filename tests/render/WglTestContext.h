#pragma once
// A context of the system OpenGL library on a screen device context, made and made current through the
// renderer's loader, as an application's own context would be; released and deleted when it goes.

#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/GlFunctions.h"

#include "platform/Modules.h"
#include "platform/opengl32/Gdi.h"

#include <gtest/gtest.h>

namespace zirktest {

struct WglTestContext {
    WglTestContext() {
        win32::PIXELFORMATDESCRIPTOR pfd{};
        pfd.nSize = sizeof pfd;
        pfd.nVersion = 1;
        pfd.dwFlags = win32::PFD_DRAW_TO_WINDOW | win32::PFD_SUPPORT_OPENGL | win32::PFD_DOUBLEBUFFER;
        pfd.cColorBits = 32;
        dc = win32::GetDC(nullptr);
        EXPECT_EQ(win32::SetPixelFormat(dc, win32::ChoosePixelFormat(dc, &pfd), &pfd), 1);
        context = Zirk::GL::wglCreateContext(dc);
        EXPECT_NE(context, nullptr);
        EXPECT_EQ(Zirk::GL::wglMakeCurrent(dc, context), 1);
    }
    ~WglTestContext() {
        Zirk::GL::wglMakeCurrent(nullptr, nullptr);
        if (context) {
            EXPECT_EQ(Zirk::GL::wglDeleteContext(context), 1);
        }
        win32::ReleaseDC(nullptr, dc);
    }
    WglTestContext(const WglTestContext&) = delete;
    WglTestContext& operator=(const WglTestContext&) = delete;

    // An export of the library the loader opened.
    template <class F>
    static F libraryExport(const char* name) {
        return reinterpret_cast<F>(win32::GetProcAddress(Zirk::GL::GlFunctionTable::instance().library(), name));
    }

    win32::HDC dc = nullptr;
    win32::HGLRC context = nullptr;
};

}  // namespace zirktest
