#pragma once
// Internal to the system OpenGL library: functions looked up in a library loaded with dlopen.

#include <cstring>
#include <dlfcn.h>

namespace win32::opengl32 {

// `symbol` as a function pointer of type F (a symbol's address is a function's address on this platform).
template <class F>
F symbolAs(void* symbol) {
    F out = nullptr;
    static_assert(sizeof out == sizeof symbol, "function and object pointers differ in size");
    std::memcpy(&out, &symbol, sizeof out);
    return out;
}

// Sets `out` to the function `name` of `library` and answers true; false, `out` unchanged, when the library
// is null or has no such symbol.
template <class F>
bool bindSymbol(void* library, const char* name, F& out) {
    void* symbol = library != nullptr ? ::dlsym(library, name) : nullptr;
    if (symbol == nullptr) return false;
    out = symbolAs<F>(symbol);
    return true;
}

}  // namespace win32::opengl32
