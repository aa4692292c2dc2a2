/*
 * Emulates part of the Win32 window API inside the process: window classes, windows, per-thread
 * message queues, mouse capture and dropped-file lists, plus testing helpers that post input and
 * wait until a thread is idle. All shared records live in one State behind one mutex. Each thread
 * gets its own Queue on first use, and every window is tied to the queue and thread that created
 * it. Window procedures are always called with the mutex released, so they can call back into
 * these functions. Most calls first check detail::injectedFailure so tests can make them fail on
 * demand.
 */
#include "platform/window/Windows.h"

#include "KernelObjects.h"
#include "Utf.h"

#include "platform/Forks.h"
#include "platform/window/WindowsTesting.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace win32 {
namespace {

// The queue of one thread. Every field is guarded by the state's mutex.
struct Queue {
    // Posted messages in posting order; GetMessageW takes the first one that passes its filter,
    // which need not be the front one.
    std::deque<MSG> messages;
    // Set by PostQuitMessage and cleared when GetMessageW hands out WM_QUIT; a second
    // PostQuitMessage before that only overwrites quitCode.
    bool quitPosted = false;
    int quitCode = 0;
    // Cleared by ThreadQueue's destructor when the owning thread ends, so waitForIdle stops
    // waiting on a queue nobody will read.
    bool alive = true;
    // The owner is waiting in GetMessageW with this filter and found nothing to take.
    bool blocked = false;
    // Together with blockedMin and blockedMax, the filter of the pending GetMessageW, which
    // idleLocked uses to tell whether any queued message could wake it.
    HWND blockedWindow = nullptr;
    UINT blockedMin = 0;
    UINT blockedMax = 0;
    // Woken on every post and whenever the owner starts waiting (for waitForIdle).
    std::condition_variable changed;
};

struct WindowClass {
    // Lower-cased by foldName; a lookup folds its name the same way, so names that differ only in
    // ASCII case name one class.
    std::u16string foldedName;
    HINSTANCE instance;
    WNDPROC procedure;
    ATOM atom;
};

struct Window {
    std::shared_ptr<Queue> queue;
    // The creating thread; DestroyWindow, DispatchMessageW, SetCapture, GetCapture and
    // ReleaseCapture compare it with the calling thread.
    std::thread::id owner;
    WNDPROC procedure = nullptr;
    LONG_PTR userData = 0;
    LONG clientWidth = 0;
    LONG clientHeight = 0;
    bool visible = false;
    bool acceptsFiles = false;
    // Set before WM_DESTROY is sent, so a DestroyWindow called again from the procedure returns at
    // once instead of sending both messages twice.
    bool destroying = false;
};

// The file list behind an HDROP made by testing::dropFiles; it stays until DragFinish or until its
// window is removed.
struct Drop {
    HWND window;
    std::vector<std::u16string> paths;
};

struct State {
    std::mutex mutex;
    std::vector<WindowClass> classes;
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::map<HDROP, Drop> drops;
    // One capturing window for the whole process; removing that window clears it.
    HWND capture = nullptr;
    // Window and drop handles are never reused within a process, so a stale handle is always refused.
    std::uintptr_t lastHandle = 0x10000;
    // Pre-incremented by RegisterClassExW, so the first class gets atom 0xC001.
    ATOM lastAtom = 0xC000;
};

// Never destroyed: threads may end (and give up their windows) while the process exits.
State& state() {
    static auto* s = new State();
    return *s;
}

// Declared ahead because ThreadQueue's destructor needs it.
void removeWindowLocked(State& s, HWND handle);

// Gives up the windows of a thread when it ends, as the system does; no message is sent to them.
class ThreadQueue {
public:
    ThreadQueue() = default;
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;
    // Runs at exit of each thread that used its queue. The handles are collected first because
    // removeWindowLocked erases from s.windows, which would break the loop's iterator.
    ~ThreadQueue() {
        if (!queue) return;
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        queue->alive = false;
        std::vector<HWND> owned;
        for (const auto& [handle, window] : s.windows)
            if (window->queue == queue) owned.push_back(handle);
        for (HWND handle : owned) removeWindowLocked(s, handle);
        // Lets waitForIdle callers wake and see alive cleared.
        queue->changed.notify_all();
    }

    std::shared_ptr<Queue> queue;
};

// thread_local gives each thread its own holder, whose destructor does the cleanup above when the
// thread ends.
thread_local ThreadQueue threadQueue;

// Makes the calling thread's queue on first use, so a thread gets one only once it creates a
// window, posts to itself, quits or waits for messages.
std::shared_ptr<Queue> currentQueueLocked() {
    if (!threadQueue.queue) threadQueue.queue = std::make_shared<Queue>();
    return threadQueue.queue;
}

// A child of fork has only the thread that forked. The windows of the parent's other threads go, as the
// system takes the windows of a thread that ends (their queues stay with those threads' never-ending copies).
// The forking thread's queue is replaced by a copy: its condition variable may count a waiter of a thread the
// child does not have, and would wait for that waiter when notified or destroyed; the old queue is kept, never
// destroyed.
void windowsInChild() {
    // Runs in the child after fork and works on the state as the parent left it.
    State& s = state();
    std::vector<HWND> others;
    for (const auto& [handle, window] : s.windows)
        if (window->queue != threadQueue.queue) others.push_back(handle);
    for (HWND handle : others) removeWindowLocked(s, handle);
    if (!threadQueue.queue) return;
    static auto* kept = new std::vector<std::shared_ptr<Queue>>;
    kept->push_back(threadQueue.queue);
    auto fresh = std::make_shared<Queue>();
    // Only the messages and the quit request are carried over; blocked and its filter start
    // cleared, as no thread of the child is waiting.
    fresh->messages = threadQueue.queue->messages;
    fresh->quitPosted = threadQueue.queue->quitPosted;
    fresh->quitCode = threadQueue.queue->quitCode;
    // After the removal above only this thread's windows remain, so every one of them moves to the
    // fresh queue.
    for (auto& [handle, window] : s.windows) window->queue = fresh;
    threadQueue.queue = std::move(fresh);
}

// Registers the state mutex and windowsInChild with the fork handling; as a namespace-scope
// initializer it runs before main.
const bool windowsTakePartInForks = detail::takePartInForks(
    {detail::ForkOrder::Windows, &state().mutex, false, nullptr, nullptr, windowsInChild});

// A window value that newHandleLocked's small handles never reach, telling GetMessageW to take
// only thread messages (those with a null hwnd).
HWND const kThreadMessagesOnly = reinterpret_cast<HWND>(~std::uintptr_t{0});

std::uintptr_t newHandleLocked(State& s) {
    // One counter serves windows and drops, so an HWND and an HDROP never share a value; the first
    // handle is 0x10004.
    s.lastHandle += 4;
    return s.lastHandle;
}

// An unknown handle sets ERROR_INVALID_WINDOW_HANDLE and gives an empty pointer, so callers only
// return their failure value.
std::shared_ptr<Window> findLocked(State& s, HWND handle) {
    const auto it = s.windows.find(handle);
    if (it == s.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return it->second;
}

// Removes the window and everything naming it: its queued messages, its open drops and the
// capture. No message is sent; DestroyWindow sends WM_DESTROY and WM_NCDESTROY before calling
// this.
void removeWindowLocked(State& s, HWND handle) {
    const auto it = s.windows.find(handle);
    if (it == s.windows.end()) return;
    auto& messages = it->second->queue->messages;
    messages.erase(std::remove_if(messages.begin(), messages.end(), [&](const MSG& m) { return m.hwnd == handle; }),
                   messages.end());
    for (auto drop = s.drops.begin(); drop != s.drops.end();)
        drop = drop->second.window == handle ? s.drops.erase(drop) : std::next(drop);
    if (s.capture == handle) s.capture = nullptr;
    s.windows.erase(it);
}

// Steady-clock milliseconds cut to 32 bits, so the value wraps around like GetTickCount; used as
// the time of each MSG.
DWORD tickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Values below 0x10000 are an atom passed where a string pointer would go (MAKEINTATOM), not a
// string.
bool isAtom(LPCWSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// Class names compare without regard to ASCII case, as on Windows.
std::u16string foldName(LPCWSTR name) {
    std::u16string folded(name, detail::wideLength(name));
    for (auto& c : folded)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return folded;
}

// A class matches only under its own instance handle; an atom matches by number and a string by
// folded name, e.g. "MyClass" finds a class registered as "MYCLASS" with the same instance.
const WindowClass* findClassLocked(State& s, LPCWSTR name, HINSTANCE instance) {
    for (const auto& c : s.classes) {
        if (c.instance != instance) continue;
        if (isAtom(name) ? c.atom == static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name))
                         : c.foldedName == foldName(name))
            return &c;
    }
    return nullptr;
}

// The frame a style puts around the client area: a sizing border of 8 pixels (a thin one of 1 without
// WS_THICKFRAME), a caption of 23 and a menu bar of 20 above the client area.
RECT frameOf(DWORD style, bool menu) {
    // Example: WS_OVERLAPPEDWINDOW without a menu has a thick frame and a full caption, giving the
    // frame {8, 31, 8, 8}.
    const LONG border = (style & WS_THICKFRAME) ? 8 : (style & (WS_BORDER | WS_DLGFRAME)) ? 1 : 0;
    // WS_CAPTION is two bits and only both together count, so WS_BORDER alone gives a 1-pixel
    // border and no caption.
    const LONG caption = (style & WS_CAPTION) == WS_CAPTION ? 23 : 0;
    return {border, border + caption + (menu ? 20 : 0), border, border};
}

// Grows a client rectangle to the outer one: {0, 0, 640, 480} with the frame {8, 31, 8, 8} becomes
// {-8, -31, 648, 488}.
BOOL adjust(RECT* rect, DWORD style, BOOL menu) {
    if (rect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const RECT frame = frameOf(style, menu != 0);
    rect->left -= frame.left;
    rect->top -= frame.top;
    rect->right += frame.right;
    rect->bottom += frame.bottom;
    return 1;
}

// A null window takes every message, kThreadMessagesOnly only those with a null hwnd, any other
// window only its own; the range 0..0 turns the message filter off.
bool matches(const MSG& m, HWND window, UINT filterMin, UINT filterMax) {
    if (window == kThreadMessagesOnly) {
        if (m.hwnd != nullptr) return false;
    } else if (window != nullptr && m.hwnd != window) {
        return false;
    }
    return (filterMin == 0 && filterMax == 0) || (m.message >= filterMin && m.message <= filterMax);
}

// Idle means the owner is waiting in GetMessageW and nothing queued would satisfy its filter; a
// pending quit counts as work because GetMessageW would return it.
bool idleLocked(const Queue& q) {
    if (!q.blocked || q.quitPosted) return false;
    return std::none_of(q.messages.begin(), q.messages.end(),
                        [&](const MSG& m) { return matches(m, q.blockedWindow, q.blockedMin, q.blockedMax); });
}

// The character WM_KEYDOWN of a key gives without modifiers; 0 for keys that give none.
WPARAM characterOf(WPARAM key) {
    // Letters give lower case, as with Shift up: key 0x51 gives 0x71.
    if (key >= 'A' && key <= 'Z') return key - 'A' + 'a';
    if ((key >= '0' && key <= '9') || key == ' ') return key;
    switch (key) {
    case 0x08:  // backspace
    case 0x09:  // tab
    case 0x0D:  // return
    case 0x1B:  // escape
        return key;
    default:
        return 0;
    }
}

// Only their addresses are used, as distinct non-null handles for the executable module and the
// arrow cursor.
char executableModule;
char arrowCursor;

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    DWORD error = 0;
    // Testing hook: a failure configured for this call makes it fail before any other check.
    if (detail::injectedFailure("GetModuleHandleW", &error)) return nullptr;
    // Only the executable's own module, asked for by a null name, is known.
    if (moduleName != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return &executableModule;
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    DWORD error = 0;
    if (detail::injectedFailure("LoadCursorW", &error)) return nullptr;
    // Only the arrow cursor with a null instance is provided.
    if (instance != nullptr || name != IDC_ARROW) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HCURSOR>(&arrowCursor);
}

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    DWORD error = 0;
    if (detail::injectedFailure("RegisterClassExW", &error)) return 0;
    // Atoms and empty strings are refused as class names, since each class must carry a name to
    // fold.
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) ||
        windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName == nullptr ||
        isAtom(windowClass->lpszClassName) || windowClass->lpszClassName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Uses the same lookup as CreateWindowExW, so a name differing only in case under the same
    // instance counts as a duplicate.
    if (findClassLocked(s, windowClass->lpszClassName, windowClass->hInstance) != nullptr) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    const ATOM atom = ++s.lastAtom;
    s.classes.push_back({foldName(windowClass->lpszClassName), windowClass->hInstance, windowClass->lpfnWndProc, atom});
    return atom;
}

BOOL AdjustWindowRect(RECT* rect, DWORD style, BOOL menu) {
    DWORD error = 0;
    if (detail::injectedFailure("AdjustWindowRect", &error)) return 0;
    return adjust(rect, style, menu);
}

BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle) {
    (void)exStyle;
    DWORD error = 0;
    if (detail::injectedFailure("AdjustWindowRectEx", &error)) return 0;
    return adjust(rect, style, menu);
}

// Builds the record under the lock, then sends WM_NCCREATE and WM_CREATE with the lock released;
// the returned handle is null if either refuses or the procedure destroyed the window meanwhile.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
    DWORD error = 0;
    if (detail::injectedFailure("CreateWindowExW", &error)) return nullptr;
    if (className == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    State& s = state();
    HWND handle = nullptr;
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const WindowClass* windowClass = findClassLocked(s, className, instance);
        if (windowClass == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // findLocked has set ERROR_INVALID_WINDOW_HANDLE for an unknown parent; a known parent is
        // not recorded.
        if (parent != nullptr && !findLocked(s, parent)) return nullptr;
        auto window = std::make_shared<Window>();
        // The window belongs to the calling thread: only GetMessageW and DispatchMessageW on this
        // thread handle its messages.
        window->queue = currentQueueLocked();
        window->owner = std::this_thread::get_id();
        window->procedure = procedure = windowClass->procedure;
        window->visible = (style & WS_VISIBLE) != 0;
        window->acceptsFiles = (exStyle & WS_EX_ACCEPTFILES) != 0;
        const RECT frame = frameOf(style, menu != nullptr);
        // CW_USEDEFAULT means 800 by 600; with WS_OVERLAPPEDWINDOW and no menu that leaves a
        // client area of 784 by 561.
        const LONG outerWidth = width == CW_USEDEFAULT ? 800 : width;
        const LONG outerHeight = height == CW_USEDEFAULT ? 600 : height;
        // Clamped so a frame larger than the given size yields 0 rather than a negative extent.
        window->clientWidth = std::max<LONG>(0, outerWidth - frame.left - frame.right);
        window->clientHeight = std::max<LONG>(0, outerHeight - frame.top - frame.bottom);
        handle = reinterpret_cast<HWND>(newHandleLocked(s));
        s.windows.emplace(handle, std::move(window));
    }
    // The aggregate follows CREATESTRUCTW's field order, which puts the sizes before the position
    // and height before width.
    CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                         windowName, className, exStyle};
    // A zero from WM_NCCREATE refuses creation: the procedure gets WM_NCDESTROY but no WM_DESTROY,
    // and the record is removed directly.
    if (procedure(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0) {
        procedure(handle, WM_NCDESTROY, 0, 0);
        std::lock_guard<std::mutex> lock(s.mutex);
        removeWindowLocked(s, handle);
        return nullptr;
    }
    // -1 from WM_CREATE fails creation through a full DestroyWindow; the last error is kept around
    // it so the procedure's error reaches the caller.
    if (procedure(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        const DWORD keep = GetLastError();
        DestroyWindow(handle);
        SetLastError(keep);
        return nullptr;
    }
    // The procedure may have destroyed the window while it was being created.
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.windows.count(handle) != 0 ? handle : nullptr;
}

// Only the owning thread may destroy. The record is marked under the lock, WM_DESTROY and
// WM_NCDESTROY are sent with it released, then the record and everything naming it are removed.
BOOL DestroyWindow(HWND window) {
    DWORD error = 0;
    if (detail::injectedFailure("DestroyWindow", &error)) return 0;
    State& s = state();
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto found = findLocked(s, window);
        if (!found) return 0;
        if (found->owner != std::this_thread::get_id()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        // A second destruction from inside WM_DESTROY or WM_NCDESTROY has nothing left to do.
        if (found->destroying) return 1;
        found->destroying = true;
        procedure = found->procedure;
    }
    procedure(window, WM_DESTROY, 0, 0);
    procedure(window, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(s.mutex);
    removeWindowLocked(s, window);
    return 1;
}

BOOL ShowWindow(HWND window, int command) {
    DWORD error = 0;
    if (detail::injectedFailure("ShowWindow", &error)) return 0;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = findLocked(s, window);
    if (!found) return 0;
    const bool was = found->visible;
    // Every command but SW_HIDE shows the window; the result is whether it was visible before.
    found->visible = command != SW_HIDE;
    return was ? 1 : 0;
}

BOOL UpdateWindow(HWND window) {
    DWORD error = 0;
    if (detail::injectedFailure("UpdateWindow", &error)) return 0;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Nothing is painted; only the handle is checked.
    return findLocked(s, window) ? 1 : 0;
}

BOOL GetClientRect(HWND window, RECT* rect) {
    DWORD error = 0;
    if (detail::injectedFailure("GetClientRect", &error)) return 0;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = findLocked(s, window);
    if (!found) return 0;
    if (rect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *rect = RECT{0, 0, found->clientWidth, found->clientHeight};
    return 1;
}

namespace {

// The one window value kept (GWLP_USERDATA): `change` gets it under the lock and answers the call's result.
template <class Change>
LONG_PTR withUserData(const char* call, HWND window, int index, Change change) {
    DWORD error = 0;
    if (detail::injectedFailure(call, &error)) return 0;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = findLocked(s, window);
    if (!found) return 0;
    // Every other index fails, so a procedure cannot be replaced through this.
    if (index != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return change(found->userData);
}

}  // namespace

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    return withUserData("SetWindowLongPtrW", window, index,
                        [value](LONG_PTR& userData) { return std::exchange(userData, value); });
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    return withUserData("GetWindowLongPtrW", window, index, [](LONG_PTR& userData) { return userData; });
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD error = 0;
    if (detail::injectedFailure("PostMessageW", &error)) return 0;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::shared_ptr<Queue> queue;
    // A null window posts a thread message to the caller's own queue, handed out by GetMessageW
    // with a null hwnd.
    if (window == nullptr) {
        queue = currentQueueLocked();
    } else {
        auto found = findLocked(s, window);
        if (!found) return 0;
        queue = found->queue;
    }
    // Posted messages always carry the cursor point 0,0 and the posting time.
    queue->messages.push_back(MSG{window, message, wParam, lParam, tickCount(), POINT{0, 0}});
    // Wakes the owner blocked in GetMessageW and any waitForIdle caller; both recheck their
    // condition.
    queue->changed.notify_all();
    return 1;
}

// Touches only the calling thread's queue; the request is kept in flags, not queued, so
// GetMessageW delivers it after every matching message.
void PostQuitMessage(int exitCode) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto queue = currentQueueLocked();
    queue->quitPosted = true;
    queue->quitCode = exitCode;
    queue->changed.notify_all();
}

// Returns 1 for a message, 0 for WM_QUIT and -1 on failure. Each pass scans the caller's queue for
// the first match, then looks for a quit request, then records its filter and blocks until a post
// or a quit wakes it.
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
    DWORD error = 0;
    if (detail::injectedFailure("GetMessageW", &error)) return -1;
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto queue = currentQueueLocked();
    if (window != nullptr && window != kThreadMessagesOnly) {
        auto found = findLocked(s, window);
        if (!found) return -1;
        // Another thread's window cannot be read from this thread's queue.
        if (found->queue != queue) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
    }
    for (;;) {
        const auto it = std::find_if(queue->messages.begin(), queue->messages.end(),
                                     [&](const MSG& m) { return matches(m, window, filterMin, filterMax); });
        if (it != queue->messages.end()) {
            *message = *it;
            queue->messages.erase(it);
            queue->blocked = false;
            // A WM_QUIT posted with PostMessageW also ends the loop with 0.
            return message->message == WM_QUIT ? 0 : 1;
        }
        // The quit request comes after every posted message and passes any filter.
        if (queue->quitPosted) {
            queue->quitPosted = false;
            queue->blocked = false;
            *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, tickCount(), POINT{0, 0}};
            return 0;
        }
        // The window may have been destroyed while waiting; this is checked after the quit request
        // so a pending quit still gets through.
        if (window != nullptr && window != kThreadMessagesOnly && s.windows.count(window) == 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        queue->blocked = true;
        queue->blockedWindow = window;
        queue->blockedMin = filterMin;
        queue->blockedMax = filterMax;
        // Notifies before waiting so waitForIdle sees blocked set; wait releases the mutex, and a
        // spurious wakeup only rescans.
        queue->changed.notify_all();
        queue->changed.wait(lock);
    }
}

// Only WM_KEYDOWN makes a character, posted as WM_CHAR to the same window; key-up and system keys
// return 1 but post nothing.
BOOL TranslateMessage(const MSG* message) {
    if (message == nullptr) return 0;
    switch (message->message) {
    case WM_KEYDOWN:
        // Only the low byte of wParam is taken as the key, e.g. key 0x41 posts WM_CHAR 0x61.
        if (const WPARAM character = characterOf(message->wParam & 0xFF))
            PostMessageW(message->hwnd, WM_CHAR, character, message->lParam);
        return 1;
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
        return 1;
    default:
        return 0;
    }
}

LRESULT DispatchMessageW(const MSG* message) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Thread messages have no procedure to reach and return 0.
    if (message->hwnd == nullptr) return 0;
    WNDPROC procedure = nullptr;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto found = findLocked(s, message->hwnd);
        if (!found) return 0;
        // Only the owner thread dispatches; any other thread gets ERROR_INVALID_WINDOW_HANDLE.
        if (found->owner != std::this_thread::get_id()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        procedure = found->procedure;
    }
    // Called unlocked so the procedure may post messages or destroy its window.
    return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

// WM_NCCREATE accepts creation and WM_CLOSE destroys the window; every other message returns 0
// with no effect.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)wParam;
    (void)lParam;
    switch (message) {
    case WM_NCCREATE:
        return 1;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    default:
        return 0;
    }
}

HWND SetCapture(HWND window) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = findLocked(s, window);
    if (!found) return nullptr;
    if (found->owner != std::this_thread::get_id()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Gives back the previous capture window, which may belong to another thread.
    return std::exchange(s.capture, window);
}

HWND GetCapture() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.capture == nullptr) return nullptr;
    const auto it = s.windows.find(s.capture);
    // A capture held by another thread's window reads as none from this one.
    return it != s.windows.end() && it->second->owner == std::this_thread::get_id() ? s.capture : nullptr;
}

BOOL ReleaseCapture() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.capture != nullptr) {
        const auto it = s.windows.find(s.capture);
        // From a thread that does not own the capture, the capture stays but the call still
        // succeeds.
        if (it != s.windows.end() && it->second->owner == std::this_thread::get_id()) s.capture = nullptr;
    }
    return 1;
}

void DragAcceptFiles(HWND window, BOOL accept) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An unknown handle only sets the last error.
    if (auto found = findLocked(s, window)) found->acceptsFiles = accept != 0;
}

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
    DWORD error = 0;
    if (detail::injectedFailure("DragQueryFileW", &error)) return 0;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.drops.find(drop);
    if (it == s.drops.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const auto& paths = it->second.paths;
    // Index 0xFFFFFFFF asks for the file count; an index past the end gives 0.
    if (index == 0xFFFFFFFFu) return static_cast<UINT>(paths.size());
    if (index >= paths.size()) return 0;
    const std::u16string& path = paths[index];
    // A null buffer asks for the path's length in characters, terminator not counted.
    if (buffer == nullptr) return static_cast<UINT>(path.size());
    if (size == 0) return 0;
    // At most size - 1 characters are copied and the result is always terminated: a 10-character
    // path into a buffer of 5 gives 4 characters and returns 4.
    const std::size_t copied = std::min<std::size_t>(path.size(), size - 1);
    std::copy_n(path.begin(), copied, buffer);
    buffer[copied] = 0;
    return static_cast<UINT>(copied);
}

void DragFinish(HDROP drop) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An unknown handle, e.g. one whose window was already removed, is ignored.
    s.drops.erase(drop);
}

namespace testing {

// x goes in the low and y in the high 16 bits, each cut to 16 bits: (3, -1) gives 0xFFFF0003.
LPARAM pointParam(int x, int y) {
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint16_t>(x));
    const auto high = static_cast<std::uint32_t>(static_cast<std::uint16_t>(y));
    return static_cast<LPARAM>(low | (high << 16));
}

BOOL postMouseMove(HWND window, int x, int y) { return PostMessageW(window, WM_MOUSEMOVE, 0, pointParam(x, y)); }

BOOL postMouseButton(HWND window, MouseButton button, bool down, int x, int y) {
    // The MK_ flag of the button while it is down, as the system reports the buttons held.
    struct ButtonMessages {
        UINT down;
        UINT up;
        WPARAM held;
    };
    static constexpr ButtonMessages kButtons[] = {
        {WM_LBUTTONDOWN, WM_LBUTTONUP, 0x0001},
        {WM_RBUTTONDOWN, WM_RBUTTONUP, 0x0002},
        {WM_MBUTTONDOWN, WM_MBUTTONUP, 0x0010},
    };
    // Indexed by the enum's value, so MouseButton's order must match this table's.
    const ButtonMessages& b = kButtons[static_cast<int>(button)];
    // A release reports no held button; a press reports only its own.
    return PostMessageW(window, down ? b.down : b.up, down ? b.held : 0, pointParam(x, y));
}

BOOL postKey(HWND window, BYTE virtualKey, bool down) {
    // Repeat count 1; a release also carries the previous-state and transition bits.
    const LPARAM flags = down ? 0x00000001 : static_cast<LPARAM>(0xC0000001u);
    return PostMessageW(window, down ? WM_KEYDOWN : WM_KEYUP, virtualKey, flags);
}

BOOL postClose(HWND window) { return PostMessageW(window, WM_CLOSE, 0, 0); }

// Paths are converted to UTF-16 before taking the lock; if posting WM_DROPFILES fails, the drop is
// finished at once so nothing stays open.
BOOL dropFiles(HWND window, const std::vector<std::string>& paths) {
    Drop drop{window, {}};
    for (const auto& path : paths) {
        std::u16string wide;
        detail::utf8ToUtf16(path, wide, true);
        drop.paths.push_back(std::move(wide));
    }
    State& s = state();
    HDROP handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto found = findLocked(s, window);
        // Only a window that accepts files, by WS_EX_ACCEPTFILES or DragAcceptFiles, gets a drop.
        if (!found || !found->acceptsFiles) return 0;
        handle = reinterpret_cast<HDROP>(newHandleLocked(s));
        s.drops.emplace(handle, std::move(drop));
    }
    if (PostMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(handle), 0)) return 1;
    DragFinish(handle);
    return 0;
}

// Unlike GetCapture, reports the capture whichever thread owns it.
HWND captureWindow() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.capture;
}

bool forgetWindowClass(LPCWSTR name, HINSTANCE instance) {
    if (name == nullptr) return false;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const WindowClass* found = findClassLocked(s, name, instance);
    if (found == nullptr) return false;
    // Windows already made from the class keep working, as each copied the procedure at creation.
    s.classes.erase(s.classes.begin() + (found - s.classes.data()));
    return true;
}

std::size_t windowCount() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.windows.size();
}

std::size_t openDropCount() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.drops.size();
}

bool windowVisible(HWND window) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.windows.find(window);
    return it != s.windows.end() && it->second->visible;
}

bool windowAcceptsFiles(HWND window) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.windows.find(window);
    return it != s.windows.end() && it->second->acceptsFiles;
}

// Waits up to failureNet for the window's owner to block in GetMessageW with nothing it could
// take; false for an unknown window, a timeout or an owner thread that ended.
bool waitForIdle(HWND window, std::chrono::milliseconds failureNet) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto it = s.windows.find(window);
    if (it == s.windows.end()) return false;
    // Held as a pointer of its own so the wait survives the window being destroyed meanwhile.
    const std::shared_ptr<Queue> queue = it->second->queue;
    const bool reached =
        queue->changed.wait_for(lock, failureNet, [&] { return !queue->alive || idleLocked(*queue); });
    return reached && queue->alive;
}

}  // namespace testing
}  // namespace win32
