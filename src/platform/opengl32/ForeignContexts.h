#pragma once
// Internal to the system OpenGL library: the contexts an application made without WGL, through EGL or GLX,
// as WGL handles. A context current on the calling thread through either gets a handle of its own (the
// same one for as long as the library knows the context, and never another context's, even one made later
// at the same address) and a device-context record for its draw and read surfaces, so that code written for
// WGL saves, restores and resolves functions under it.
//
// The records are the library's; the contexts and surfaces stay the application's, which never loses one
// through the library. Records of EGL contexts the application destroyed are dropped when next looked at
// (EGL tells a destroyed context from a live one); GLX cannot be asked, so its records are kept up to a
// bound, the least recently seen dropped first, and a destroyed GLX context must not be made current
// through its old handle. Neither API tells a destroyed context from one made later at the same address:
// the interop marks the contexts it registers objects in, and a record whose context lacks the mark is
// dropped when that context is next seen current, or (EGL) when the interop looks at it current nowhere.

#include "platform/Win32Types.h"
#include "platform/opengl32/ContextState.h"

#include <cstddef>

namespace win32::opengl32 {

// The handle of the application context current on the calling thread, and through `dc` its device
// context; null (and `dc` null) when no EGL or GLX context is current, or the current EGL context was
// destroyed while current (it stays current until released, but nothing made in it lasts). Objects left for
// deletion in the context (deleteInForeignContext) are deleted here. `ownEgl` answers whether an EGL
// context is one of the library's own, which are not the application's.
HGLRC currentForeignContext(HDC* dc, bool (*ownEgl)(void* eglContext));

bool isForeignContext(HGLRC context);
bool isForeignDc(HDC dc);

// What became of the context of a handle, as far as the calling thread can tell. None: no foreign handle.
// Gone: its context is found destroyed now, or the context at its address lacks the marker (its record is
// dropped here); an EGL context there that is current nowhere is made current on the calling thread for the
// look, and the thread's own context and surfaces are given back. Current: current on the calling thread.
// Elsewhere: the context itself, current on no thread; or a context current on another thread, or
// destroyed where that cannot be told (GLX).
enum class ForeignState { None, Gone, Current, Elsewhere };
ForeignState foreignContextState(HGLRC context);

// With `context` (a foreign handle) current on the calling thread: leaves a marker in it, a vertex array
// with a label of the library's, unless it has one, so that a context made later at the same address is not
// taken for it (a vertex array is never shared, so a later context sharing the first one's objects lacks it
// too). The context's vertex-array binding is as before. False when the handle is unknown or the context
// cannot be marked (no vertex arrays or no labels).
bool markForeignContext(HGLRC context);

// detail::deleteInOpenGlContext for a foreign handle: the objects are deleted where the context is current
// here, or current nowhere (EGL, made current here for the moment), else kept with its record and deleted
// when the context is next found current here by currentForeignContext; they go with the record.
void deleteInForeignContext(HGLRC context, const detail::OpenGlObject* objects, std::size_t count);

// Whether the EGL context current on the calling thread, not one of the library's own, was destroyed while
// current; currentForeignContext answers null for it, and keeps no record of it.
bool currentForeignContextDestroyed(bool (*ownEgl)(void* eglContext));

// Makes the pair current on the calling thread through its API, after releasing whatever context of the
// other API is current. False with the last error set: ERROR_INVALID_HANDLE (unknown records, or a device
// context of another display or API), ERROR_GEN_FAILURE (the API refused).
bool makeForeignCurrent(HDC dc, HGLRC context);

// Releases the EGL or GLX context current on the calling thread, if any.
void releaseForeignCurrent();

// What an EGL context of the thread was (display, surfaces, context), to be made current again later;
// `glx` for a GLX context, released and given back the same way.
struct SavedCurrent {
    void* eglDisplay = nullptr;
    void* eglDraw = nullptr;
    void* eglRead = nullptr;
    void* eglContext = nullptr;
    void* glxDisplay = nullptr;
    unsigned long glxDraw = 0;
    unsigned long glxRead = 0;
    void* glxContext = nullptr;
};
// Saves the thread's current EGL or GLX context and, for GLX, releases it (an EGL context can be made
// current only while no GLX one is). False when the saved GLX context could not be released.
bool saveAndReleaseGlx(SavedCurrent& saved);
// Makes the saved context current again; false when its API refused.
bool restoreSaved(const SavedCurrent& saved);

}  // namespace win32::opengl32
