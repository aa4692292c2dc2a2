#pragma once
// Windows and their message queues (the user32 calls of the window layer).

#include "platform/Win32Types.h"

namespace win32 {

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// The client area of `window`: left and top 0, right and bottom its width and height. An unknown window
// fails with ERROR_INVALID_WINDOW_HANDLE.
BOOL GetClientRect(HWND window, RECT* rect);

}  // namespace win32
