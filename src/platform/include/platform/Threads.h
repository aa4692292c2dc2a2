#pragma once
// Exceptions as far as the client raises them: only the debugger's thread-naming exception is known.
// It names the calling thread for debuggers, which on Linux means the kernel's thread name (cut to 15
// bytes at a character boundary); the full name is kept for tests (see TestControl.h).
// And the process-wide write-buffer flush.

#include "platform/Win32Types.h"

#include <cstdint>

namespace win32 {

using ULONG_PTR = std::uintptr_t;

constexpr DWORD MS_VC_EXCEPTION = 0x406D1388;  // "name this thread", understood by debuggers

// The argument block of MS_VC_EXCEPTION, three pointer-sized words.
struct THREADNAME_INFO {
    DWORD dwType;      // 0x1000
    const char* szName;
    DWORD dwThreadID;  // 0xFFFFFFFF: the calling thread
    DWORD dwFlags;     // 0
};
static_assert(sizeof(THREADNAME_INFO) == 24, "three 64-bit argument words");

// Only MS_VC_EXCEPTION with the thread-name record is supported; it returns as if a handler had caught it
// at once. Any other exception ends the process, as an unhandled one would.
void RaiseException(DWORD code, DWORD flags, DWORD argumentCount, const ULONG_PTR* arguments);

// Every processor that runs a thread of this process passes a full memory barrier before the call returns
// (the caller too): a thread's stores made before that barrier are seen by the caller's loads after the
// call, and its loads after the barrier see the caller's stores made before the call. Lets a rarely taken
// path pay for the ordering that a frequent path then gets with a compiler barrier alone.
void FlushProcessWriteBuffers();

}  // namespace win32
