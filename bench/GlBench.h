// What the OpenGL benchmarks share: a failed setup ends the program, and the application's side of OpenGL
// (its context, current on the calling thread, and its textures) made through the system OpenGL library's
// stand-in, as an application makes them.
#pragma once

#include "render/opengl/GlFunctions.h"
#include "support/ScreenDc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace benchsummary {

inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
}

inline void makeApplicationContextCurrent() {
    const win32::HDC dc = zirktest::screenDcForOpenGl();
    require(dc != nullptr, "pixel format");
    const win32::HGLRC context = Zirk::GL::wglCreateContext(dc);
    require(context != nullptr && Zirk::GL::wglMakeCurrent(dc, context) == 1, "application context");
}

// An RGBA texture of the application with these pixels (rows as given, 4 bytes a pixel).
inline GLuint applicationTexture(int width, int height, const std::uint8_t* pixels) {
    GLuint name = 0;
    Zirk::GL::glGenTextures(1, &name);
    Zirk::GL::glBindTexture(GL_TEXTURE_2D, name);
    Zirk::GL::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    Zirk::GL::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    Zirk::GL::glBindTexture(GL_TEXTURE_2D, 0);
    return name;
}

}  // namespace benchsummary
