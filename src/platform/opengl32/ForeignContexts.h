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
// look where the thread can be given back exactly what it had (saveForSwitch). Current: current on the
// calling thread. Elsewhere: the context itself, current on no thread; or a context current on another
// thread, or destroyed where that cannot be told (GLX, or a look the thread's own context forbids).
enum class ForeignState { None, Gone, Current, Elsewhere };
ForeignState foreignContextState(HGLRC context);

// With `context` (a foreign handle) current on the calling thread: leaves a marker in it, a vertex array
// with a label of the library's, unless it has one, so that a context made later at the same address is not
// taken for it (a vertex array is never shared, so a later context sharing the first one's objects lacks it
// too). The context's vertex-array binding is as before. False when the handle is unknown or the context
// cannot be marked (no vertex arrays or no labels).
bool markForeignContext(HGLRC context);

// detail::deleteInOpenGlContext for a foreign handle, or null for a context that is gone: the objects are
// deleted where the context is current here, or current nowhere (EGL, made current here for the moment where
// saveForSwitch allows), else kept and deleted when the context is next found current here by
// currentForeignContext. With `group`, what the share group keeps of them is also deleted the first time
// currentForeignContext finds a context holding the group's mark; once the context is gone, only that waits.
void deleteInForeignContext(HGLRC context, const detail::OpenGlObject* objects, std::size_t count,
                            const detail::OpenGlGroupMark* group);

// Whether the EGL context current on the calling thread, not one of the library's own, was destroyed while
// current; currentForeignContext answers null for it, and keeps no record of it.
bool currentForeignContextDestroyed(bool (*ownEgl)(void* eglContext));

// Makes the pair current on the calling thread through its API, after releasing whatever context of the
// other API is current. False with the last error set: ERROR_INVALID_HANDLE (unknown records, or a device
// context of another display or API), ERROR_GEN_FAILURE (the API refused).
bool makeForeignCurrent(HDC dc, HGLRC context);

// Releases the EGL or GLX context current on the calling thread, if any.
void releaseForeignCurrent();

// What the thread had current through EGL (display, surfaces, context; all null for nothing), to be made
// current again after a switch.
struct SavedCurrent {
    void* eglDisplay = nullptr;
    void* eglDraw = nullptr;
    void* eglRead = nullptr;
    void* eglContext = nullptr;
};
// Saves what the calling thread has current before the library makes another context current there for a
// moment. False, and no switch may be made, where the thread could not be given back exactly that: a GLX
// context is current (GLX cannot tell one destroyed while current, which a release frees, so that binding it
// again fails, or crashes with its drawable gone), or its EGL context or one of its surfaces was destroyed
// while current (EGL keeps them only until they are released).
bool saveForSwitch(SavedCurrent& saved);
// Makes the saved context current again, or releases the thread's EGL context where none was saved; false
// when EGL refused.
bool restoreSaved(const SavedCurrent& saved);

}  // namespace win32::opengl32
