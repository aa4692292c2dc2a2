/*
 * Builds a window, falling back from Win32 to the null window when the Win32 constructor throws,
 * so callers always get one.
 */
#include "render/window/WindowFactory.h"

#include "render/window/NullWindow.h"
#include "render/window/Win32Window.h"

#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

namespace Zirk {

std::unique_ptr<IWindow> createWindow(const WindowSettings& settings) {
    if (auto window = createWin32Window(settings)) return window;
    return createNullWindow();
}

std::unique_ptr<IWindow> createWin32Window(const WindowSettings& settings) {
    try {
        return std::make_unique<Win32Window>(settings);
    } catch (...) {
        // The exception is swallowed here; the constructor has already logged it once.
        LogLine(LogSeverity::Error, "Unable to create window: ") << currentExceptionText();
        return nullptr;
    }
}

std::unique_ptr<IWindow> createNullWindow() { return std::make_unique<NullWindow>(); }

}  // namespace Zirk
