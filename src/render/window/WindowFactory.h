#pragma once
// The window layer's factories.

#include "render/IWindow.h"
#include "render/window/WindowSettings.h"

#include <memory>

namespace Zirk {

// A Win32 window, or a window without a native window when none can be made; never empty.
std::unique_ptr<IWindow> createWindow(const WindowSettings& settings);
// A Win32 window with its own message thread; empty (the failure logged) when it cannot be made.
std::unique_ptr<IWindow> createWin32Window(const WindowSettings& settings);
// A window that answers neutral values and still queues key and drop events.
std::unique_ptr<IWindow> createNullWindow();

}  // namespace Zirk
