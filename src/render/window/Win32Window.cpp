/*
 * Runs each native window on a thread of its own. The constructor starts the thread and waits on a
 * promise for the handle, while the thread registers the class, creates and shows the window, then
 * loops over messages until it receives the destructor's quit request. Mouse messages are folded
 * into ThreadSharedData under its mutex, and registered key presses and file drops become events
 * in the base's queue. A close click sets the atomic quit flag from the window procedure, which
 * finds the shared record through the window's user data. The owner's getters read that shared
 * state.
 */
#include "render/window/Win32Window.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/NamedThread.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/Kernel.h"

#include <stdexcept>
#include <utility>

namespace Zirk {
namespace {

using namespace win32;

constexpr WCHAR kClassName[] = u"zirkrbwindowclass";
// The system colour brush under the colour-index-plus-one convention.
constexpr std::uintptr_t kBackgroundBrush = 5;
// Passed as the index to DragQueryFileW, this value makes the call return the number of dropped
// files instead of copying a path.
constexpr UINT kQueryFileCount = 0xFFFFFFFFu;
constexpr UINT kMaxPath = 260;

// The record must be non-null and carry the sentinel; the throw goes up to windowProc, which hands
// it to FatalError.
ThreadSharedData* checkShared(LONG_PTR userData) {
    auto* data = reinterpret_cast<ThreadSharedData*>(userData);
    if (data == nullptr || data->sentinel != ThreadSharedData::kSentinel)
        throw std::runtime_error("Unable to get shared data pointer in window func");
    return data;
}

LRESULT windowProcBody(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    // WM_NCCREATE arrives before WM_CLOSE can read the user data, so the pointer given to
    // CreateWindowExW is stored here first.
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        const auto userData = reinterpret_cast<LONG_PTR>(create->lpCreateParams);
        // SetWindowLongPtrW returns the previous value, which is zero for a new window, so only a
        // non-zero last error after clearing it marks a failure.
        SetLastError(0);
        if (SetWindowLongPtrW(window, GWLP_USERDATA, userData) == 0 && GetLastError() != 0)
            makeErrorStream("SetWindowLongPtr: ") << lastErrorText();
        checkShared(userData);
        return DefWindowProcW(window, message, wParam, lParam);
    }
    case WM_CLOSE:
        // The owner decides whether the window closes.
        LogLine(LogSeverity::Debug, "Window quit requested");
        // Returning 0 without DefWindowProcW leaves the window open; quitRequested() reports the
        // flag.
        checkShared(GetWindowLongPtrW(window, GWLP_USERDATA))->quit.store(true);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// No exception propagates into the system's message dispatch; each is handed to FatalError.
LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        return windowProcBody(window, message, wParam, lParam);
    } catch (...) {
        FatalError("WindowProc");
    }
}

void registerWindowClass(HINSTANCE instance) {
    // Once per process; a failed registration is tried again by the next window.
    static const ATOM atom = [instance] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = &windowProc;
        windowClass.hInstance = instance;
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(kBackgroundBrush);
        windowClass.lpszClassName = kClassName;
        const ATOM registered = RegisterClassExW(&windowClass);
        if (registered == 0) makeErrorStream("RegisterClassEx: ") << lastErrorText();
        return registered;
    }();
    (void)atom;
}

// The coordinates are the low and high 16 bits of lParam, and the int16_t cast keeps their sign: a
// low word of 0xFFF6 during a drag left of the window gives x = -10.
glm::ivec2 pointOf(LPARAM lParam) {
    return {static_cast<std::int16_t>(lParam & 0xFFFF), static_cast<std::int16_t>((lParam >> 16) & 0xFFFF)};
}

// Mouse messages change the shared state only; none reaches the window procedure.
void handleMouse(ThreadSharedData& data, HWND window, const MSG& message) {
    const glm::ivec2 point = pointOf(message.lParam);
    std::lock_guard<std::mutex> lock(data.mutex);
    switch (message.message) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
        // A press while another button is held is ignored.
        if (data.buttonsHeld == 0) {
            const std::int32_t button = message.message == WM_LBUTTONDOWN ? 1 : 2;
            data.buttonsHeld = button;
            data.buttonPressed = button;
            data.mouseDownPosition = point;
            data.mousePosition = point;
            // Capture keeps the release and the moves arriving when the pointer leaves the window
            // during the drag.
            SetCapture(window);
        }
        break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
        const std::int32_t button = message.message == WM_LBUTTONUP ? 1 : 2;
        // Only the release of the held button counts: with left held (1), a right release (2)
        // changes nothing.
        if (data.buttonsHeld == button) {
            data.buttonsHeld = 0;
            data.buttonReleased = button;
            ReleaseCapture();
        }
        break;
    }
    case WM_MOUSEMOVE:
        data.mousePosition = point;
        break;
    default:
        break;
    }
}

}  // namespace

// The thread gets its own copy of the shared pointer, so the record lives as long as the thread
// does.
Win32Window::Win32Window(const WindowSettings& settings) {
    try {
        shared = std::make_shared<ThreadSharedData>();
        std::promise<HWND> created;
        std::future<HWND> createdWindow = created.get_future();
        thread = startNamedThread("WindowThread_" + settings.title, &Win32Window::windowThreadMain, this, shared,
                                  settings.title, std::move(created), settings.hidden, settings.size,
                                  settings.position);
        try {
            // get() blocks until the thread sets the handle or stores the exception that creation
            // threw, and rethrows that exception.
            window = createdWindow.get();
        } catch (...) {
            // The thread has ended its creation phase and is ending.
            thread.join();
            throw;
        }
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to create window: ") << currentExceptionText();
        throw;
    }
}

Win32Window::~Win32Window() {
    // The loop turns this WM_USER message into PostQuitMessage on the window's thread; if the post
    // fails, the join below would have nothing to end the loop, so it is fatal.
    if (!PostMessageW(window, WM_USER, kQuitWParam, kQuitLParam)) FatalError("~Win32Window " + lastErrorText());
    thread.join();
}

void Win32Window::windowThreadMain(std::shared_ptr<ThreadSharedData> threadShared, std::string title,
                                   std::promise<HWND> created, bool hidden, glm::ivec2 clientSize,
                                   Util::Optional<glm::ivec2> position) {
    // Declared outside the try so the handler can destroy a window made before a later step threw.
    HWND made = nullptr;
    try {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        if (instance == nullptr) makeErrorStream("GetModuleHandle: ") << lastErrorText();
        registerWindowClass(instance);
        // AdjustWindowRect grows the requested client size into the outer size of this style; on
        // failure the client size itself is used as the outer size.
        RECT rect{0, 0, clientSize.x, clientSize.y};
        if (!AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, 0)) {
            LogLine(LogSeverity::Warning, "Window ") << title << " couldn't adjust rect: " << lastErrorText();
            rect = RECT{0, 0, clientSize.x, clientSize.y};
        }
        const std::u16string wideTitle = toUtf16(title);
        made = CreateWindowExW(0, kClassName, wideTitle.c_str(), WS_OVERLAPPEDWINDOW,
                               position ? position->x : CW_USEDEFAULT, position ? position->y : CW_USEDEFAULT,
                               rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance,
                               threadShared.get());
        if (made == nullptr) makeErrorStream("CreateWindowEx: ") << lastErrorText();
        ShowWindow(made, hidden ? SW_HIDE : SW_SHOW);
        if (!UpdateWindow(made)) makeErrorStream("UpdateWindow: ") << lastErrorText();
        LogLine(LogSeverity::Debug, "Created window \"")
            << title << "\": " << rect.left << ' ' << rect.top << ' ' << rect.right << ' ' << rect.bottom;
        // From here the constructor returns; an error in the loop is fatal, not reported to it.
        created.set_value(made);
    } catch (...) {
        created.set_exception(std::current_exception());
        if (made != nullptr) DestroyWindow(made);
        return;
    }
    try {
        runMessageLoop(*threadShared, made, title);
    } catch (...) {
        FatalError("Window update thread: " + title);
    }
}

void Win32Window::runMessageLoop(ThreadSharedData& threadShared, HWND made, const std::string& title) {
    MSG message{};
    for (;;) {
        // GetMessageW returns -1 on error, which throws and becomes fatal, and 0 once WM_QUIT from
        // PostQuitMessage arrives.
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got < 0) makeErrorStream("Window ") << title << " GetMessage: " << lastErrorText();
        if (got == 0) break;
        if (message.message >= WM_MOUSEMOVE && message.message <= WM_MOUSELAST) {
            handleMouse(threadShared, made, message);
            continue;
        }
        // Both parameters must match, so another WM_USER message is not taken for the quit
        // request.
        if (message.message == WM_USER && message.wParam == kQuitWParam && message.lParam == kQuitLParam) {
            PostQuitMessage(0);
            continue;
        }
        if (message.message == WM_KEYDOWN || message.message == WM_KEYUP) {
            const auto key = static_cast<std::uint8_t>(message.wParam & 0xFF);
            if (keyRegistered(key)) {
                if (message.message == WM_KEYDOWN)
                    queueEvent(std::make_unique<WindowEventKeyDown>(key));
                else
                    queueEvent(std::make_unique<WindowEventKeyUp>(key));
                continue;
            }
        }
        // The drop is read before dispatch, and the message still goes on to the window procedure.
        if (message.message == WM_DROPFILES) handleDrop(message);
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    LogLine(LogSeverity::Debug, "Window ") << title << " received quit message";
    // The window is destroyed on the thread that created it, as Win32 requires.
    if (!DestroyWindow(made)) LogLine(LogSeverity::Error, "Unable to destroy window: ") << lastErrorText();
}

void Win32Window::handleDrop(const MSG& message) {
    const auto drop = reinterpret_cast<HDROP>(message.wParam);
    const UINT count = DragQueryFileW(drop, kQueryFileCount, nullptr, 0);
    if (count == 0) {
        LogLine(LogSeverity::Error, "DragQueryFileW1 failed");
        return;
    }
    for (UINT index = 0; index < count; ++index) {
        WCHAR path[kMaxPath];
        // The return is the length copied without the terminator, so the string takes exactly that
        // many characters.
        const UINT length = DragQueryFileW(drop, index, path, kMaxPath);
        if (length == 0) {
            LogLine(LogSeverity::Error, "DragQueryFileW2 failed");
            continue;
        }
        fileDropped(toUtf8(std::u16string(path, length)));
    }
}

// A client rectangle always starts at 0,0, so right and bottom are the width and height.
glm::ivec2 Win32Window::size() {
    RECT rect{};
    if (!GetClientRect(window, &rect)) makeErrorStream("GetClientRect: ") << lastErrorText();
    return {rect.right, rect.bottom};
}

void* Win32Window::nativeHandle() { return window; }

bool Win32Window::quitRequested() { return shared->quit.load(); }

glm::ivec2 Win32Window::mouseDownPosition() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->mouseDownPosition;
}

glm::ivec2 Win32Window::mousePosition() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->mousePosition;
}

std::int32_t Win32Window::mouseButtonsHeld() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->buttonsHeld;
}

// Taking also clears: after one left press the first call gives 1 and the next gives 0.
std::int32_t Win32Window::takeMouseButtonsPressed() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return std::exchange(shared->buttonPressed, 0);
}

std::int32_t Win32Window::takeMouseButtonsReleased() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return std::exchange(shared->buttonReleased, 0);
}

void Win32Window::platformEnableDrop() { DragAcceptFiles(window, 1); }

}  // namespace Zirk
