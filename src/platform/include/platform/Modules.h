#pragma once
// Module loading: LoadLibraryW, GetProcAddress and FreeLibrary over dlopen/dlsym/dlclose.

#include "platform/Win32Types.h"

namespace win32 {

// An export as GetProcAddress returns it; cast it to the export's real type before calling. Windows declares
// it returning INT_PTR; void(*)() is the type the compiler lets a caller cast to any function type without a
// -Wcast-function-type warning.
using FARPROC = void (*)();

// Loads the shared library at `path` (RTLD_NOW | RTLD_LOCAL). The path must be absolute: a relative one is
// refused with ERROR_MOD_NOT_FOUND without searching anywhere. A file that is not a shared library of this
// process's kind fails with ERROR_BAD_EXE_FORMAT; every other failure with ERROR_MOD_NOT_FOUND. Loading a
// library again gives the same module and counts one more reference.
HMODULE LoadLibraryW(LPCWSTR path);

// The export `name` of a module that LoadLibraryW returned. A symbol that only a library the module depends
// on defines is not the module's export. Unknown module: ERROR_MOD_NOT_FOUND; no such export, or an ordinal
// instead of a name: ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, const char* name);

// Gives back one reference of LoadLibraryW; the last one unloads the library. Unknown module:
// ERROR_MOD_NOT_FOUND.
BOOL FreeLibrary(HMODULE module);

}  // namespace win32
