#pragma once
// What became of an OpenGL context, for a library that keeps objects in a context of the application's and
// must never use them in another: the system OpenGL library answers for the handles it gave
// (docs/platform.md, "Contexts the application made"); none when it is not loaded.

#include "platform/Win32Types.h"

#include <cstddef>
#include <cstdint>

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

// An object a library made in an application's context, for deleteInOpenGlContext: its kind and name (a
// sync object's name is its address).
enum class OpenGlObjectKind : std::uint8_t { Texture, Buffer, Framebuffer, VertexArray, Shader, Program, Sync, Sampler, Query };
struct OpenGlObject {
    OpenGlObjectKind kind;
    std::uint64_t name;
};

// What tells the share group of a context a library made objects in: a sampler of the library's, made there
// (a share group holds its samplers for every context of the group, and for as long as one of them lives),
// under a label no other object of the process has. Only a context that holds a sampler of that name under
// that label is of the group: a name alone may be an object of another group's.
struct OpenGlGroupMark {
    std::uint32_t sampler = 0;  // 0: none
    char label[64] = {};
};

// Deletes objects a library made in an application's context, which is not current on the calling thread,
// in that context and never in another: at once when the context is current on no thread and the calling
// thread can be given back exactly what it had (an EGL context is made current here for the moment),
// otherwise the first time the library is in that context again (it asks for the context current there),
// unless the context goes first, taking them with it. A context found without its mark is a later one at the
// same address: nothing is deleted there. The names must not be bound in the context; a program or shader no
// longer there, or a sync object, is asked about first, so that no GL error is left behind.
// With `group`, the objects of the kinds a share group keeps (textures, buffers, shaders, programs, sync
// objects, samplers, and framebuffers where they carry the mark's label, as drivers that share them have
// them) are also deleted the first time the library is in any context that holds the mark, the calling
// thread's included, and so once the context is gone; the mark's sampler goes last. A null `context`: the
// context is gone, and only those wait. What waits is kept for a bounded number of batches, the oldest
// forgotten first.
void deleteInOpenGlContext(HGLRC context, const OpenGlObject* objects, std::size_t count,
                           const OpenGlGroupMark* group = nullptr);

// Whether the application's context current on the calling thread was destroyed while current (EGL keeps
// such a context until it is released): the system OpenGL library then answers that no context is current.
bool currentOpenGlContextDestroyed();

}  // namespace win32::detail
