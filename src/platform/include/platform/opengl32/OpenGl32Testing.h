#pragma once
// Test-only controls of the system OpenGL library; a test program links libzirk_opengl32 for them.

#include "platform/Win32Types.h"

#include <cstdint>

namespace win32::testing {

// Puts a test's own function in place of an OpenGL function: an exported one is called instead of Mesa's,
// any other is what wglGetProcAddress answers (with a current context) from here on. A null function
// removes the replacement. Callers that resolved the name before keep what they got.
void overrideGlFunction(const char* name, void (*function)());

// Whether wglGetExtensionsStringEXT lists WGL_NV_DX_interop2 (it does until told otherwise).
void setDxInteropAdvertised(bool advertised);

// Whether the interop's copies use direct state access where the context has it (they do until told
// otherwise); objects registered while it is off copy through the active unit's 2D binding instead.
void setDxInteropDirectStateAccess(bool used);

// Counts this library's own calls that answer from an OpenGL context's state (glGet*, glIs*): those of the
// interop's copies and of the marks it looks at in an application's context. Turned on, the count starts at
// 0; turned off, it stays to be read.
void countOwnGlStateQueries(bool on);
std::uint64_t ownGlStateQueries();

}  // namespace win32::testing
