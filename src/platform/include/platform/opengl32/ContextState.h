#pragma once
// What became of an OpenGL context, for a library that keeps objects in a context of the application's and
// must never use them in another: the system OpenGL library answers for the handles it gave
// (docs/platform.md, "Contexts the application made"); none when it is not loaded.

#include "platform/Win32Types.h"

namespace win32::detail {

enum class OpenGlContextState {
    Current,    // current on the calling thread
    Elsewhere,  // alive and not current here; also a context whose end cannot be told (GLX)
    Gone,       // deleted or destroyed, or found replaced by a context made later at its address
};

// Seen from the calling thread. An application's EGL context that is current on no thread may be made
// current here for a moment to look at it, as the interop does; the thread gets back what it had.
OpenGlContextState openGlContextState(HGLRC context);

// Held (true) and let go (false) in pairs around work in which the calling thread runs no code of the
// application's and changes nothing of which context is current there: the system OpenGL library then looks
// for the mark of an application's context current there once, not again at each interop copy.
void holdOpenGlContext(bool held);

}  // namespace win32::detail
