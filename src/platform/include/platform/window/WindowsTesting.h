#pragma once
// Test-only input for the headless windows of platform/window/Windows.h: each helper posts what the system would
// post for the user's action to the window's thread. Nothing here waits on a clock except waitForIdle's
// failure net.

#include "platform/window/Windows.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace win32::testing {

enum class MouseButton { Left, Right, Middle };

// Client coordinates packed as Windows packs them: low and high 16 bits of lParam.
LPARAM pointParam(int x, int y);

// Each returns PostMessageW's answer.
BOOL postMouseMove(HWND window, int x, int y);
BOOL postMouseButton(HWND window, MouseButton button, bool down, int x, int y);
BOOL postKey(HWND window, BYTE virtualKey, bool down);
// What the close box does: WM_CLOSE for the window.
BOOL postClose(HWND window);

// Drops UTF-8 paths onto the window: makes an HDROP and posts WM_DROPFILES with it. FALSE (nothing posted)
// when the window is unknown or does not accept files.
BOOL dropFiles(HWND window, const std::vector<std::string>& paths);

// The window holding the mouse capture, whichever thread owns it; null when none does.
HWND captureWindow();
// Takes back a class of RegisterClassExW (by name or atom), so that a test leaves the classes as it found them;
// windows made of it keep their procedure. False when no such class is registered for `instance`.
bool forgetWindowClass(LPCWSTR name, HINSTANCE instance);

// Live windows and unfinished drops of the process.
std::size_t windowCount();
std::size_t openDropCount();
bool windowVisible(HWND window);
bool windowAcceptsFiles(HWND window);

// Waits until the thread that owns `window` has taken every message it can take and is blocked in
// GetMessageW again, so every message posted before the call has been handled. False when the window is
// gone or its thread does not get there within `failureNet`.
bool waitForIdle(HWND window, std::chrono::milliseconds failureNet = std::chrono::seconds(20));

}  // namespace win32::testing
