#pragma once
// Internal to the stand-ins: what a failed POSIX call means to a Windows caller, and calls retried when a
// signal interrupts them.

#include "platform/Win32Types.h"

namespace win32::detail {

// The Windows error for an errno, for the codes that every stand-in reports alike; ERROR_GEN_FAILURE for
// any other. A stand-in whose Windows call reports a code differently maps that code itself first.
DWORD errorOfErrno(int error);

// flock, again after EINTR.
int flockRetrying(int fd, int operation);

}  // namespace win32::detail
