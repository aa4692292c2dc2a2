#pragma once
// Test-only controls of the stand-ins: inject failures of named calls, count calls, override what the
// machine would answer. Reached from tests only, never from the environment.

#include "platform/Win32Types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace win32::testing {

// Nothing is checked or counted until a test arms a control: until then each stand-in's look at the
// controls is one relaxed atomic load.

// The next `times` calls of the stand-in named `call` (for example "CreateFileW") fail with `error`:
// a Win32 error number set as the last error, or, for calls that return an HRESULT, that HRESULT.
// A release that is made to fail (CloseHandle, LocalFree) still releases, as a failing release does.
void failNextCalls(const std::string& call, DWORD error, int times = 1);
void clearInjectedFailures();

// Calls of the stand-ins are counted from here on, until stopCountingCalls.
void startCountingCalls();
// Stops counting and forgets every count, so that a later startCountingCalls counts from zero again.
void stopCountingCalls();
// Number of calls made to the named stand-in since startCountingCalls; throws std::logic_error before it.
unsigned long callCount(const std::string& call);

// Replaces the executable path that GetModuleFileNameW reports (UTF-16, not validated).
void setModuleFileName(const std::u16string& path);
void clearModuleFileName();

// Full names (not cut to the kernel's 15 bytes) of the calling thread and of every live thread that named
// itself; empty / not listed when unnamed.
std::string currentThreadFullName();
std::vector<std::string> namedThreadFullNames();

// Handles of every kind made by the stand-ins and not yet closed.
std::size_t openHandleCount();

// Whether this process's named calls have looked at every name in /dev/shm for objects that no live process
// holds (they do so a slice at a time, docs/platform.md).
bool namedObjectSweepFinished();

// Device contexts of GetDC not yet released with ReleaseDC.
std::size_t liveDeviceContextCount();

}  // namespace win32::testing
