#pragma once
// Windows and their message queues (the user32 and shell calls of the window layer). Headless: a window is a
// record with a client size, a window procedure and user data; nothing is drawn and no input arrives except
// what is posted (tests post input through platform/window/WindowsTesting.h). Windows belong to the thread that
// made them, each thread has its own queue, and window procedures run only on the owning thread.

#include "platform/Win32Types.h"

#include <cstdint>

namespace win32 {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using ATOM = WORD;
using HINSTANCE = HMODULE;
using HICON = struct HICON__*;
using HCURSOR = struct HCURSOR__*;
using HBRUSH = struct HBRUSH__*;
using HMENU = struct HMENU__*;
using HDROP = struct HDROP__*;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

struct CREATESTRUCTW {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT WM_MOUSELAST = 0x020E;
constexpr UINT WM_DROPFILES = 0x0233;
constexpr UINT WM_USER = 0x0400;

// Window and class styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CAPTION = 0x00C00000;  // WS_BORDER | WS_DLGFRAME
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_DLGFRAME = 0x00400000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr DWORD WS_EX_ACCEPTFILES = 0x00000010;
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr int GWLP_USERDATA = -21;

// A resource number passed where a name is expected (MAKEINTRESOURCEW); class atoms are passed the same way.
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
inline LPCWSTR MAKEINTATOM(ATOM atom) { return MAKEINTRESOURCEW(atom); }
inline const LPCWSTR IDC_ARROW = MAKEINTRESOURCEW(32512);

// Null: the process's executable, a fixed handle. Any other name fails with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// Only the system's arrow cursor (instance null, IDC_ARROW) exists; anything else fails with
// ERROR_RESOURCE_NAME_NOT_FOUND.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);

// Registers a class under its name (compared without regard to ASCII case) and module instance. A wrong
// cbSize, a missing name or window procedure fail with ERROR_INVALID_PARAMETER; a name already registered
// for the instance with ERROR_CLASS_ALREADY_EXISTS. Returns the class atom, 0 on failure.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);

// Grows a client rectangle to the window rectangle by the frame of the style (see docs/platform.md);
// extended styles add nothing.
BOOL AdjustWindowRect(RECT* rect, DWORD style, BOOL menu);
BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle);

// Makes a window owned by the calling thread and sends WM_NCCREATE then WM_CREATE to its procedure before it
// returns (lParam: a CREATESTRUCTW whose lpCreateParams is `param`). The class is found by name or atom and
// instance (ERROR_CANNOT_FIND_WND_CLASS); a parent that is not a window fails with
// ERROR_INVALID_WINDOW_HANDLE. WM_NCCREATE answering 0 or WM_CREATE answering -1 destroys the window and
// returns null.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);

// Only the owning thread may destroy a window (else ERROR_ACCESS_DENIED). Sends WM_DESTROY then WM_NCDESTROY,
// then the handle is gone: the window's posted messages, its drops and the mouse capture go with it.
BOOL DestroyWindow(HWND window);

// Previous visibility (non-zero when it was visible); 0 with ERROR_INVALID_WINDOW_HANDLE for an unknown window.
BOOL ShowWindow(HWND window, int command);
// Nothing is ever invalid, so nothing is painted: succeeds for a known window.
BOOL UpdateWindow(HWND window);

// The client area of `window`: left and top 0, right and bottom its width and height. An unknown window
// fails with ERROR_INVALID_WINDOW_HANDLE.
BOOL GetClientRect(HWND window, RECT* rect);

// GWLP_USERDATA only (other indexes: ERROR_INVALID_INDEX). Set returns the previous value and, as on
// Windows, leaves the last error alone on success: clear it first to tell a previous 0 from a failure.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// Appends a message to the queue of the window's thread (null: the calling thread's queue) and wakes it.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Asks the calling thread's GetMessageW for WM_QUIT once the posted messages are taken.
void PostQuitMessage(int exitCode);

// Blocks until the calling thread's queue holds a message for `window` (null: any window of the thread and
// thread messages; (HWND)-1: thread messages only) within [filterMin, filterMax] (0, 0: all). Answers 0 for
// WM_QUIT, -1 with ERROR_INVALID_WINDOW_HANDLE for a window that is not the calling thread's.
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax);

// Posts WM_CHAR for a WM_KEYDOWN of a character key (letters lower case, digits, space, return, backspace,
// tab, escape). Non-zero for every key message, translated or not.
BOOL TranslateMessage(const MSG* message);
// Calls the procedure of the message's window on the owning thread; answers what it answers. Thread
// messages answer 0; another thread's or an unknown window answer 0 with ERROR_INVALID_WINDOW_HANDLE.
LRESULT DispatchMessageW(const MSG* message);
// WM_NCCREATE answers 1; WM_CLOSE destroys the window and answers 0; everything else answers 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The mouse has one capture in the process. SetCapture (a window of the calling thread) returns the
// previous capture window; GetCapture answers the capture window when it belongs to the calling thread.
HWND SetCapture(HWND window);
HWND GetCapture();
// Releases a capture held by a window of the calling thread; succeeds also when there is none.
BOOL ReleaseCapture();

// Drops are posted only to windows that accept files (see win32::testing::dropFiles).
void DragAcceptFiles(HWND window, BOOL accept);
// Index 0xFFFFFFFF: the number of files. Otherwise the path's length in characters (no buffer), or the
// characters copied, cut to size - 1 and zero-terminated. 0 for an index out of range or an unknown drop.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size);
void DragFinish(HDROP drop);

}  // namespace win32
