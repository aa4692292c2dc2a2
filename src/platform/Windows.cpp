#include "platform/Windows.h"

#include "platform/Kernel.h"

namespace win32 {

// No window can be made yet: every handle is unknown.
BOOL GetClientRect(HWND, RECT*) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

}  // namespace win32
