#pragma once
// Internal to the system OpenGL library: what its WGL context code (OpenGl32.cpp) offers the interop
// functions (DxInterop.cpp).

#include "platform/Win32Types.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace win32::opengl32 {

using Proc = void (*)();

// Counted for the test controls (OpenGl32Testing.h): one call of this library's own that answers from an
// OpenGL context's state, and so waits for a driver that runs OpenGL on a thread of its own.
void noteOwnStateQuery();

// An OpenGL function of that kind (glGet*, glIs*), resolved from Mesa: each call is counted.
template <class F>
class StateQuery;
template <class R, class... A>
class StateQuery<R (*)(A...)> {
public:
    StateQuery& operator=(R (*function)(A...)) {
        function_ = function;
        return *this;
    }
    explicit operator bool() const { return function_ != nullptr; }
    R operator()(A... args) const {
        noteOwnStateQuery();
        return function_(std::forward<A>(args)...);
    }

private:
    R (*function_)(A...) = nullptr;
};

// The calling thread's hold of its current context (platform/opengl32/ContextState.h), and what was found of
// that context meanwhile, which stays so until the hold ends: no other context can take its place, and only
// this library and its caller, which put back what they change, touch its state.
struct ContextHold {
    unsigned depth = 0;
    HGLRC marked = nullptr;  // an application's context found with its mark
    HGLRC pixelStoreOf = nullptr;  // the context whose pixel-store values (by name) were read
    std::vector<std::pair<std::uint32_t, std::int32_t>> pixelStore;
};
ContextHold& contextHold();
void holdCurrentContext(bool held);

// The context that runInContext's work runs in when it is the thread's current one; null otherwise.
HGLRC workInCurrentContext();

// A context handle that no context, the library's own or an application's, was ever given before.
HGLRC newContextHandle();

// Mesa's OpenGL function of that name (an OpenGL 1.1 export or a later one), never a test's replacement;
// null when Mesa is missing or does not know it. Valid for every context.
Proc mesaGlFunction(const char* name);

// Runs `work` with `context` current on the calling thread and answers what it answers. When the context is
// current here already, directly; when it is current on no thread, it is made current here for the work
// without a surface, and the thread's own context and surfaces are given back after. An application's
// context is only ever used where it is current. False, with the last error set and `work` not run:
// ERROR_INVALID_HANDLE (no such context, or an application's found destroyed), ERROR_BUSY (current on
// another thread; an application's not current here; or the calling thread's own context could not be given
// back: a GLX context, or an EGL context or surface destroyed while current), ERROR_GEN_FAILURE (EGL would
// not make it current).
bool runInContext(HGLRC context, const std::function<bool()>& work);

// The interop function of that name, else null (DxInterop.cpp).
Proc dxInteropFunction(std::string_view name);

// A context was deleted: the interop objects it registered copy no more, even into a later context that
// gets the same handle (DxInterop.cpp).
void forgetInteropContext(HGLRC context);

}  // namespace win32::opengl32
