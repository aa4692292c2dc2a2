#pragma once
// A context of the system OpenGL library on a screen device context, made and made current through the
// renderer's loader, as an application's own context would be; released and deleted when it goes.

#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/GlFunctions.h"

#include "platform/Modules.h"
#include "platform/opengl32/Gdi.h"
#include "support/ScreenDc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zirktest {

struct WglTestContext {
    WglTestContext() {
        dc = screenDcForOpenGl();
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

// An application's RGBA texture on the current context holding an image given top row first (one
// 0xAABBGGRR word a pixel); GL holds rows bottom-up, so the image's top row becomes GL's last. A `filter` of
// 0 leaves both filters at GL's defaults. `target`: GL_TEXTURE_2D or GL_TEXTURE_RECTANGLE.
inline GLuint applicationGlTexture(int width, int height, const std::vector<std::uint32_t>& topRowFirst,
                                   GLint filter, GLenum target = GL_TEXTURE_2D) {
    std::vector<std::uint32_t> glRows(topRowFirst.size());
    for (int glRow = 0; glRow < height; ++glRow)
        for (int x = 0; x < width; ++x)
            glRows[std::size_t(glRow) * width + x] = topRowFirst[std::size_t(height - 1 - glRow) * width + x];
    GLuint name = 0;
    Zirk::GL::glGenTextures(1, &name);
    Zirk::GL::glBindTexture(target, name);
    if (filter != 0) {
        Zirk::GL::glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
        Zirk::GL::glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
    }
    Zirk::GL::glTexImage2D(target, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, glRows.data());
    Zirk::GL::glBindTexture(target, 0);
    return name;
}

}  // namespace zirktest
