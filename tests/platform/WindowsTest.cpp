// Headless windows and their per-thread message queues: classes, creation and destruction messages, the
// frame, thread affinity, GetMessageW and WM_QUIT, DefWindowProcW, user data, mouse capture and file drops.

#include "WideText.h"

#include "platform/Kernel.h"
#include "platform/window/Windows.h"
#include "platform/window/WindowsTesting.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace win32;
using platformtest::shown;
namespace wt = win32::testing;

namespace {

// One call of the recording procedure, kept in order of arrival so tests can compare whole message
// sequences.
struct Seen {
    HWND window;
    UINT message;
    void* createParam;  // lpCreateParams for WM_NCCREATE and WM_CREATE
};

// What the recording procedure saw, and what it answers for the two creation messages.
std::mutex seenMutex;
// Filled from whatever thread runs a procedure of the recording class, so every read and write
// goes through seenMutex.
std::vector<Seen> seen;
// 1 for WM_NCCREATE means "let DefWindowProcW answer"; any other value is returned as it stands,
// so 0 makes creation fail.
LRESULT answerNcCreate = 1;
// Returned for every WM_CREATE; -1 makes CreateWindowExW fail after the window got WM_NCCREATE and
// WM_CREATE.
LRESULT answerCreate = 0;

// Forgets what was seen and answers both creation messages with success again.
void resetRecording() {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.clear();
    answerNcCreate = 1;
    answerCreate = 0;
}

// The procedure of every window the tests make: it records the call, then answers the two creation
// messages from the globals above and hands all else to DefWindowProcW.
LRESULT recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    void* param = nullptr;
    // lParam points to a CREATESTRUCTW only for these two messages; for others it is not read as
    // one.
    if (message == WM_NCCREATE || message == WM_CREATE)
        param = reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams;
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back({window, message, param});
    }
    // Answering with 1 falls through to DefWindowProcW instead, so the default answer and the
    // "success" setting are the same path.
    if (message == WM_NCCREATE && answerNcCreate != 1) return answerNcCreate;
    if (message == WM_CREATE) return answerCreate;
    return DefWindowProcW(window, message, wParam, lParam);
}

// Keeps only the messages of one window, in the order they arrived, so windows of other threads or
// earlier steps don't mix in.
std::vector<UINT> seenMessages(HWND window) {
    std::lock_guard<std::mutex> lock(seenMutex);
    std::vector<UINT> messages;
    for (const auto& s : seen)
        if (s.window == window) messages.push_back(s.message);
    return messages;
}

const WCHAR kClass[] = u"TestWindowClass";
char instanceTag;
// The address of a file-local char serves as a module instance that no other test shares; another
// such char gives another instance.
HINSTANCE const kInstance = &instanceTag;

// A class with only the fields the tests need: size, the recording procedure, the instance and the
// shared class name.
WNDCLASSEXW recordingClass() {
    WNDCLASSEXW c{};
    c.cbSize = sizeof(c);
    c.lpfnWndProc = &recordingProc;
    c.hInstance = kInstance;
    c.lpszClassName = kClass;
    return c;
}

// A class registered while the guard lives; taken back when it goes, so that the next test of the process
// finds the classes as this one did.
class RegisteredClass {
public:
    // The atom is 0 when registration is refused; the guard then has nothing to take back.
    explicit RegisteredClass(const WNDCLASSEXW& c) : instance_(c.hInstance), atom_(RegisterClassExW(&c)) {}
    ~RegisteredClass() {
        if (atom_ != 0) {
            // Taken back by atom and instance, the pair under which it was registered.
            EXPECT_TRUE(wt::forgetWindowClass(MAKEINTATOM(atom_), instance_));
        }
    }
    // Copying is refused so that only one guard takes a class back.
    RegisteredClass(const RegisteredClass&) = delete;
    RegisteredClass& operator=(const RegisteredClass&) = delete;

    ATOM atom() const { return atom_; }

private:
    HINSTANCE instance_;
    ATOM atom_;
};

// Each test of this fixture starts with an empty record, the standard creation answers and the
// class registered, and must destroy every window it made.
class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        resetRecording();
        // Stops the test when the class could not be registered, for example when an earlier test
        // left it behind.
        ASSERT_NE(registered_.atom(), 0);
    }
    void TearDown() override {
        // Checked before the guard in registered_ takes the class back, because members are
        // destroyed after TearDown.
        EXPECT_EQ(wt::windowCount(), 0u) << "a window was left alive";
        resetRecording();
    }

    // Windows of the fixture's class with the default position; the default size is 144 by 167
    // outer pixels.
    static HWND make(DWORD style = WS_OVERLAPPEDWINDOW, int width = 144, int height = 167, void* param = nullptr) {
        return CreateWindowExW(0, kClass, u"title", style, CW_USEDEFAULT, CW_USEDEFAULT, width, height, nullptr,
                               nullptr, kInstance, param);
    }

    // Declared before registered_ so it is built first; registered_ registers from it during
    // construction.
    const WNDCLASSEXW wc_ = recordingClass();
    const RegisteredClass registered_{wc_};
};

// Runs a message loop on a thread of its own, owning one window, until WM_QUIT; every taken message is
// dispatched.
class WindowThread {
public:
    WindowThread() {
        // Everything in this lambda runs on the new thread, so the window and its queue belong to
        // it.
        thread_ = std::thread([this] {
            HWND own = CreateWindowExW(0, kClass, u"other", WS_OVERLAPPEDWINDOW, 0, 0, 144, 167, nullptr, nullptr,
                                       kInstance, nullptr);
            // Hands the handle to the constructor, which waits for it; a refused creation hands
            // over nullptr.
            made_.set_value(own);
            MSG message{};
            // Ends on 0 for WM_QUIT or -1 on error; every message taken, the control message
            // included, is recorded first.
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                {
                    std::lock_guard<std::mutex> lock(takenMutex_);
                    taken_.push_back(message);
                }
                // WM_USER + 1 is the control message: it runs the pending action instead of
                // reaching the procedure.
                if (message.message == WM_USER + 1) {
                    if (auto action = pendingAction()) action();
                    continue;
                }
                DispatchMessageW(&message);
            }
            // For WM_QUIT, wParam carries the code given to PostQuitMessage; stop() makes it 3.
            quitCode_ = static_cast<int>(message.wParam);
            // Destroyed here because only the owning thread may destroy its window.
            if (own != nullptr) DestroyWindow(own);
        });
        // Blocks until the thread has made its window, so `window` is set when the constructor
        // returns.
        window = made_.get_future().get();
    }
    ~WindowThread() {
        // Skipped when stop() already joined, because a thread can be joined only once.
        if (thread_.joinable()) stop();
    }

    // Ends the loop and joins the thread.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(actionMutex_);
            // The quit request has to come from the window's own thread, so it travels as an
            // action rather than being posted from here.
            action_ = [] { PostQuitMessage(3); };
        }
        // If this post fails, the loop never ends and the join blocks.
        EXPECT_TRUE(PostMessageW(window, WM_USER + 1, 0, 0));
        thread_.join();
    }
    // Runs `action` on the window's thread (through a message) and waits until the loop took it.
    void run(std::function<void()> action) {
        {
            std::lock_guard<std::mutex> lock(actionMutex_);
            // The action slot is one static shared by every WindowThread, and a later run or stop
            // replaces an action not yet taken.
            action_ = std::move(action);
        }
        ASSERT_TRUE(PostMessageW(window, WM_USER + 1, 0, 0));
        // Waits for the window's thread to have handled the control message, so the action's
        // effects are visible when run returns.
        ASSERT_TRUE(wt::waitForIdle(window));
    }
    std::vector<MSG> taken() {
        std::lock_guard<std::mutex> lock(takenMutex_);
        return taken_;
    }
    int quitCode() const { return quitCode_; }

    HWND window = nullptr;
    // Swaps the slot with nullptr, so each stored action runs once and a second control message
    // finds nothing to run.
    static std::function<void()> pendingAction() {
        std::lock_guard<std::mutex> lock(actionMutex_);
        return std::exchange(action_, nullptr);
    }

private:
    std::thread thread_;
    std::promise<HWND> made_;
    std::mutex takenMutex_;
    std::vector<MSG> taken_;
    // -1 until the loop ends; read it only after stop() has joined.
    int quitCode_ = -1;
    static std::mutex actionMutex_;
    static std::function<void()> action_;
};

std::mutex WindowThread::actionMutex_;
std::function<void()> WindowThread::action_;

}  // namespace

// Every case changes one field of an otherwise good class and expects registration to fail with
// its own error, while the first registration stays in place.
TEST(WindowClasses, RegistrationRefusals) {
    const WNDCLASSEXW good = recordingClass();
    const RegisteredClass registered(good);
    ASSERT_NE(registered.atom(), 0);

    struct Case {
        const char* name;
        std::function<void(WNDCLASSEXW&)> change;
        DWORD error;
    };
    const Case cases[] = {
        {"same name", [](WNDCLASSEXW&) {}, ERROR_CLASS_ALREADY_EXISTS},
        {"same name in other case", [](WNDCLASSEXW& c) { c.lpszClassName = u"testwindowCLASS"; },
         ERROR_CLASS_ALREADY_EXISTS},
        {"wrong size", [](WNDCLASSEXW& c) { c.cbSize = 40; }, ERROR_INVALID_PARAMETER},
        {"no procedure", [](WNDCLASSEXW& c) { c.lpfnWndProc = nullptr; }, ERROR_INVALID_PARAMETER},
        {"no name", [](WNDCLASSEXW& c) { c.lpszClassName = nullptr; }, ERROR_INVALID_PARAMETER},
        {"empty name", [](WNDCLASSEXW& c) { c.lpszClassName = u""; }, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // A fresh copy per case, so the changes of one case don't reach the next.
        WNDCLASSEXW changed = good;
        c.change(changed);
        // Cleared first so the check shows the error was set by this call, not left over.
        SetLastError(0);
        EXPECT_EQ(RegisterClassExW(&changed), 0) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }

    // The same name for another module instance is another class.
    WNDCLASSEXW otherInstance = good;
    // Static so its address, the other instance, stays valid for the whole run.
    static char otherTag;
    otherInstance.hInstance = &otherTag;
    const RegisteredClass another(otherInstance);
    EXPECT_NE(another.atom(), 0);
}

// After the class is taken back, creation by its name fails and registering it again succeeds;
// taking it back a second time returns false.
TEST(WindowClasses, ATakenBackClassCanBeRegisteredAgain) {
    const WNDCLASSEXW c = recordingClass();
    const ATOM first = RegisterClassExW(&c);
    ASSERT_NE(first, 0);
    EXPECT_TRUE(wt::forgetWindowClass(kClass, kInstance));
    EXPECT_FALSE(wt::forgetWindowClass(kClass, kInstance)) << "taken back once";
    SetLastError(0);
    EXPECT_EQ(CreateWindowExW(0, kClass, u"", 0, 0, 0, 10, 10, nullptr, nullptr, kInstance, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    const RegisteredClass again(c);
    EXPECT_NE(again.atom(), 0);
}

// Cases whose class is looked up by name, by instance or by atom, and one whose parent handle is
// no window; creation must fail before any window exists.
TEST_F(Windows, UnknownClassOrParentIsRefused) {
    struct Case {
        const char* name;
        LPCWSTR className;
        HINSTANCE instance;
        HWND parent;
        DWORD error;
    };
    const Case cases[] = {
        {"unknown name", u"NoSuchClass", kInstance, nullptr, ERROR_CANNOT_FIND_WND_CLASS},
        {"another instance", kClass, nullptr, nullptr, ERROR_CANNOT_FIND_WND_CLASS},
        {"unknown atom", MAKEINTATOM(1), kInstance, nullptr, ERROR_CANNOT_FIND_WND_CLASS},
        {"parent not a window", kClass, kInstance, reinterpret_cast<HWND>(0x1234), ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateWindowExW(0, c.className, u"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, c.parent, nullptr, c.instance,
                                  nullptr),
                  nullptr)
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

// A window can name its class by the atom returned from registration instead of by its name.
TEST_F(Windows, ClassAtomFindsTheClass) {
    WNDCLASSEXW other = recordingClass();
    other.lpszClassName = u"ByAtom";
    const RegisteredClass registered(other);
    const ATOM atom = registered.atom();
    ASSERT_NE(atom, 0);
    HWND window = CreateWindowExW(0, MAKEINTATOM(atom), u"", 0, 0, 0, 10, 10, nullptr, nullptr, kInstance, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(DestroyWindow(window));
}

// The record holds only the two creation messages, both already addressed to the handle
// CreateWindowExW returns, and both carry the creation parameter.
TEST_F(Windows, CreationSendsNcCreateThenCreateWithTheParameter) {
    int param = 0;
    HWND window = make(WS_OVERLAPPEDWINDOW, 144, 167, &param);
    ASSERT_NE(window, nullptr);
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].message, WM_NCCREATE);
        EXPECT_EQ(seen[1].message, WM_CREATE);
        for (const auto& s : seen) {
            EXPECT_EQ(s.window, window) << "the procedure gets the new handle before CreateWindowExW returns";
            EXPECT_EQ(s.createParam, &param);
        }
    }
    EXPECT_FALSE(wt::windowVisible(window)) << "without WS_VISIBLE";
    // ShowWindow answers with the previous visibility: 0 while hidden, nonzero once shown.
    EXPECT_EQ(ShowWindow(window, SW_SHOW), 0);
    EXPECT_TRUE(wt::windowVisible(window));
    EXPECT_NE(ShowWindow(window, SW_HIDE), 0);
    EXPECT_FALSE(wt::windowVisible(window));
    EXPECT_TRUE(UpdateWindow(window));
    EXPECT_TRUE(DestroyWindow(window));
}

// A refused creation still sends the closing messages that match how far creation got: only
// WM_NCDESTROY after WM_NCCREATE, or WM_DESTROY and WM_NCDESTROY after WM_CREATE.
TEST_F(Windows, RefusedCreationLeavesNoWindow) {
    struct Case {
        const char* name;
        LRESULT ncCreate;
        LRESULT create;
        std::vector<UINT> messages;
    };
    const Case cases[] = {
        {"WM_NCCREATE answers 0", 0, 0, {WM_NCCREATE, WM_NCDESTROY}},
        {"WM_CREATE answers -1", 1, -1, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            // Cleared per case because the fixture reset runs only once per test.
            seen.clear();
        }
        answerNcCreate = c.ncCreate;
        answerCreate = c.create;
        EXPECT_EQ(make(), nullptr) << c.name;
        std::vector<UINT> messages;
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            for (const auto& s : seen) messages.push_back(s.message);
        }
        EXPECT_EQ(messages, c.messages) << c.name;
        EXPECT_EQ(wt::windowCount(), 0u) << c.name;
    }
}

// With WS_OVERLAPPEDWINDOW the frame adds 8 on each side and 31 at the top (8 of border and 23 of
// caption), so 128 by 128 client pixels need 144 by 167 outer pixels; a menu adds 20 more at the
// top.
TEST(WindowFrame, AdjustWindowRectAndTheClientArea) {
    struct Case {
        const char* name;
        DWORD style;
        BOOL menu;
        RECT adjusted;  // of the client rectangle (0, 0, 128, 128)
    };
    const Case cases[] = {
        {"overlapped window", WS_OVERLAPPEDWINDOW, 0, {-8, -31, 136, 136}},
        {"overlapped window with menu", WS_OVERLAPPEDWINDOW, 1, {-8, -51, 136, 136}},
        {"caption without sizing border", WS_CAPTION, 0, {-1, -24, 129, 129}},
        {"thin border", WS_BORDER, 0, {-1, -1, 129, 129}},
        {"no frame", 0, 0, {0, 0, 128, 128}},
    };
    const RegisteredClass registered(recordingClass());
    ASSERT_NE(registered.atom(), 0);
    // Each case checks the adjustment, compares it with the extended form and, without a menu,
    // builds a window of the adjusted size to check its client area.
    for (const auto& k : cases) {
        RECT rect{0, 0, 128, 128};
        ASSERT_TRUE(AdjustWindowRect(&rect, k.style, k.menu)) << k.name;
        EXPECT_EQ(rect.left, k.adjusted.left) << k.name;
        EXPECT_EQ(rect.top, k.adjusted.top) << k.name;
        EXPECT_EQ(rect.right, k.adjusted.right) << k.name;
        EXPECT_EQ(rect.bottom, k.adjusted.bottom) << k.name;
        RECT ex{0, 0, 128, 128};
        ASSERT_TRUE(AdjustWindowRectEx(&ex, k.style, k.menu, WS_EX_ACCEPTFILES)) << k.name;
        EXPECT_EQ(ex.top, rect.top) << "extended styles add nothing: " << k.name;
        // Windows made here get no menu, so the menu rows of the adjustment would not match their
        // client area.
        if (k.menu) continue;

        // A window made with the adjusted outer size has the asked client size.
        HWND window = CreateWindowExW(0, kClass, u"", k.style, 10, 20, rect.right - rect.left, rect.bottom - rect.top,
                                      nullptr, nullptr, kInstance, nullptr);
        ASSERT_NE(window, nullptr) << k.name;
        RECT client{-1, -1, -1, -1};
        ASSERT_TRUE(GetClientRect(window, &client)) << k.name;
        EXPECT_EQ(client.left, 0);
        EXPECT_EQ(client.top, 0);
        EXPECT_EQ(client.right, 128) << k.name;
        EXPECT_EQ(client.bottom, 128) << k.name;
        EXPECT_TRUE(DestroyWindow(window));
    }
    SetLastError(0);
    EXPECT_FALSE(AdjustWindowRect(nullptr, WS_OVERLAPPEDWINDOW, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A defaulted size is 800 by 600 outer pixels, which leaves 784 by 561 for the client after the 16
// and 39 pixels of frame; an outer size smaller than the frame gives a client of 0 by 0.
TEST_F(Windows, DefaultSizeAndTooSmallOuterSize) {
    HWND defaulted = make(WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT);
    HWND tiny = make(WS_OVERLAPPEDWINDOW, 4, 4);
    RECT rect{};
    ASSERT_TRUE(GetClientRect(defaulted, &rect));
    EXPECT_EQ(rect.right, 800 - 16);
    EXPECT_EQ(rect.bottom, 600 - 39);
    ASSERT_TRUE(GetClientRect(tiny, &rect));
    EXPECT_EQ(rect.right, 0) << "never negative";
    EXPECT_EQ(rect.bottom, 0);
    EXPECT_TRUE(DestroyWindow(defaulted));
    EXPECT_TRUE(DestroyWindow(tiny));
}

TEST_F(Windows, DestroyWindowSendsDestroyThenNcDestroyAndFlushesItsMessages) {
    HWND window = make();
    HWND other = make();
    // One message for each window, so the check below can tell that only the destroyed window's
    // message was removed from the queue.
    ASSERT_TRUE(PostMessageW(window, WM_USER, 1, 0));
    ASSERT_TRUE(PostMessageW(other, WM_USER, 2, 0));
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_EQ(seenMessages(window), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));

    MSG message{};
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.hwnd, other) << "the destroyed window's message went with it";
    EXPECT_EQ(message.wParam, 2u);

    // Every call refuses the stale handle.
    RECT rect{};
    // Every call with the handle of the destroyed window fails with ERROR_INVALID_WINDOW_HANDLE;
    // GetMessageW shows failure as -1, the rest as 0.
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"DestroyWindow", [&] { return DestroyWindow(window) != 0; }},
        {"GetClientRect", [&] { return GetClientRect(window, &rect) != 0; }},
        {"PostMessageW", [&] { return PostMessageW(window, WM_USER, 0, 0) != 0; }},
        {"ShowWindow", [&] { return ShowWindow(window, SW_SHOW) != 0; }},
        {"UpdateWindow", [&] { return UpdateWindow(window) != 0; }},
        {"SetWindowLongPtrW", [&] { return SetWindowLongPtrW(window, GWLP_USERDATA, 1) != 0; }},
        {"GetMessageW", [&] { return GetMessageW(&message, window, 0, 0) != -1; }},
    };
    for (const auto& [name, call] : calls) {
        SetLastError(0);
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << name;
    }
    EXPECT_TRUE(DestroyWindow(other));
}

// A WM_CLOSE handled by DefWindowProcW destroys the window during dispatch, so the record ends
// with WM_DESTROY and WM_NCDESTROY and no window is left.
TEST_F(Windows, DefWindowProcDestroysTheWindowOnClose) {
    HWND window = make();
    ASSERT_TRUE(wt::postClose(window));
    MSG message{};
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.message, WM_CLOSE);
    EXPECT_EQ(DispatchMessageW(&message), 0);
    EXPECT_EQ(seenMessages(window),
              (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_EQ(wt::windowCount(), 0u);
}

// GWLP_USERDATA starts at 0; each set answers the previous value and leaves the last error as it
// was on success.
TEST_F(Windows, UserData) {
    HWND window = make();
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 42), 0) << "the previous value";
    EXPECT_EQ(GetLastError(), 0u) << "success leaves the last error alone";
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, -7), 42);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), -7);

    // Indices other than GWLP_USERDATA are refused by both calls with ERROR_INVALID_INDEX and an
    // answer of 0.
    for (int index : {-4, 0, 8}) {
        SetLastError(0);
        EXPECT_EQ(SetWindowLongPtrW(window, index, 1), 0) << index;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX) << index;
        SetLastError(0);
        EXPECT_EQ(GetWindowLongPtrW(window, index), 0) << index;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX) << index;
    }

    // Another thread of the process may read and change it.
    LONG_PTR readThere = 0;
    // The thread is joined before the checks, so its read and write are both done when the values
    // are compared.
    std::thread([&] {
        readThere = GetWindowLongPtrW(window, GWLP_USERDATA);
        SetWindowLongPtrW(window, GWLP_USERDATA, 5);
    }).join();
    EXPECT_EQ(readThere, -7);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 5);
    EXPECT_TRUE(DestroyWindow(window));
}

// The quit request posted first is taken only after every posted message, both the window's and
// the thread's, and GetMessageW answers it with 0.
TEST_F(Windows, QuitComesAfterThePostedMessagesAndAnswersZero) {
    HWND window = make();
    PostQuitMessage(9);
    ASSERT_TRUE(PostMessageW(window, WM_USER, 1, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 2, 0));

    MSG message{};
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.wParam, 1u);
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.hwnd, nullptr) << "a thread message";
    EXPECT_EQ(message.wParam, 2u);
    EXPECT_EQ(DispatchMessageW(&message), 0) << "thread messages reach no procedure";
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), 0);
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 9u);

    // A posted WM_QUIT answers 0 too.
    ASSERT_TRUE(PostMessageW(window, WM_QUIT, 4, 0));
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), 0);
    EXPECT_EQ(message.wParam, 4u);
    EXPECT_TRUE(DestroyWindow(window));
}

// The queue holds four posted messages and a quit request; each case takes one message, so the
// cases depend on their order.
TEST_F(Windows, FiltersOfGetMessage) {
    HWND first = make();
    HWND second = make();
    ASSERT_TRUE(PostMessageW(first, WM_USER, 1, 0));
    ASSERT_TRUE(PostMessageW(second, WM_KEYDOWN, 2, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 3, 0));
    ASSERT_TRUE(PostMessageW(second, WM_USER, 4, 0));
    PostQuitMessage(0);

    struct Case {
        HWND window;
        UINT min;
        UINT max;
        WPARAM expected;
    };
    // Worked order: a filter on second alone finds the key-down (2) before its WM_USER; the
    // all-ones handle takes thread messages only (3); the WM_USER range on any window takes
    // first's message (1); second's WM_USER (4) is left for the last case.
    const Case cases[] = {
        {second, 0, 0, 2},                                       // the window's first message
        {reinterpret_cast<HWND>(~std::uintptr_t{0}), 0, 0, 3},  // thread messages only
        {nullptr, WM_USER, WM_USER, 1},                          // by range
        {second, WM_USER, WM_USER + 10, 4},
    };
    MSG message{};
    for (const auto& c : cases) {
        ASSERT_EQ(GetMessageW(&message, c.window, c.min, c.max), 1);
        EXPECT_EQ(message.wParam, c.expected);
    }
    EXPECT_EQ(GetMessageW(&message, first, WM_KEYDOWN, WM_KEYDOWN), 0) << "the quit request passes every filter";
    EXPECT_TRUE(DestroyWindow(first));
    EXPECT_TRUE(DestroyWindow(second));
}

// Messages posted to another thread's window go to that thread's queue, and only the owner may
// dispatch, take messages for, or destroy it.
TEST_F(Windows, WindowsBelongToTheThreadThatMadeThem) {
    WindowThread other;
    ASSERT_NE(other.window, nullptr);

    // Posting to another thread's window lands in that thread's queue, not ours.
    ASSERT_TRUE(PostMessageW(other.window, WM_USER, 77, 0));
    ASSERT_TRUE(wt::waitForIdle(other.window));
    const auto taken = other.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].hwnd, other.window);
    EXPECT_EQ(taken[0].wParam, 77u);

    // The owner's procedure runs on the owner's thread only.
    MSG message{other.window, WM_USER, 0, 0, 0, {0, 0}};
    const std::size_t seenBefore = seenMessages(other.window).size();
    SetLastError(0);
    EXPECT_EQ(DispatchMessageW(&message), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // The record did not grow, so the procedure was not called from here.
    EXPECT_EQ(seenMessages(other.window).size(), seenBefore);
    SetLastError(0);
    EXPECT_EQ(GetMessageW(&message, other.window, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(other.window));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    RECT rect{};
    EXPECT_TRUE(GetClientRect(other.window, &rect)) << "any thread may ask the size";

    // The owner ends its loop and destroys its window, which leaves no window behind.
    other.stop();
    EXPECT_EQ(other.quitCode(), 3);
    EXPECT_EQ(wt::windowCount(), 0u);
}

TEST_F(Windows, GetMessageWaitsForAPostFromAnotherThread) {
    WindowThread other;
    // The owner is blocked in GetMessageW with nothing to take.
    ASSERT_TRUE(wt::waitForIdle(other.window));
    EXPECT_TRUE(other.taken().empty());
    ASSERT_TRUE(PostMessageW(other.window, WM_USER, 5, 0));
    ASSERT_TRUE(wt::waitForIdle(other.window));
    ASSERT_EQ(other.taken().size(), 1u);
    EXPECT_EQ(other.taken()[0].wParam, 5u);
}

// The thread that made the window ends without destroying it, and its windows go with it: the
// handle no longer takes posts.
TEST_F(Windows, AThreadThatEndsTakesItsWindowsAlong) {
    HWND leftBehind = nullptr;
    std::thread([&] { leftBehind = make(); }).join();
    ASSERT_NE(leftBehind, nullptr);
    EXPECT_EQ(wt::windowCount(), 0u);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(leftBehind, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(wt::waitForIdle(leftBehind));
}

// Capture belongs to the thread that set it; SetCapture answers with the previous capture window.
TEST_F(Windows, MouseCapture) {
    HWND first = make();
    HWND second = make();
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_EQ(SetCapture(first), nullptr);
    EXPECT_EQ(GetCapture(), first);
    EXPECT_EQ(wt::captureWindow(), first);
    EXPECT_EQ(SetCapture(second), first) << "the previous capture window";

    HWND seenByOther = reinterpret_cast<HWND>(1);
    BOOL releasedByOther = 0;
    // Another thread sees no capture, and its ReleaseCapture succeeds without touching this
    // thread's capture.
    std::thread([&] {
        seenByOther = GetCapture();
        releasedByOther = ReleaseCapture();
    }).join();
    EXPECT_EQ(seenByOther, nullptr) << "another thread's capture is not visible";
    EXPECT_TRUE(releasedByOther);
    EXPECT_EQ(wt::captureWindow(), second) << "nor can another thread release it";

    EXPECT_TRUE(ReleaseCapture());
    EXPECT_EQ(wt::captureWindow(), nullptr);
    EXPECT_TRUE(ReleaseCapture()) << "releasing without a capture succeeds";

    // Captures first again so the destruction below can show the capture is dropped with its
    // window.
    SetCapture(first);
    EXPECT_TRUE(DestroyWindow(first));
    EXPECT_EQ(wt::captureWindow(), nullptr) << "the destroyed window's capture went with it";
    EXPECT_TRUE(DestroyWindow(second));
}

// A thread may capture only its own windows; the capture set on the owner's thread ends when
// stop() destroys that window.
TEST_F(Windows, CaptureOfAnotherThreadsWindowIsRefused) {
    WindowThread other;
    SetLastError(0);
    EXPECT_EQ(SetCapture(other.window), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(wt::captureWindow(), nullptr);
    other.run([&] { SetCapture(other.window); });
    EXPECT_EQ(wt::captureWindow(), other.window);
    other.stop();
    EXPECT_EQ(wt::captureWindow(), nullptr);
}

// A drop reaches a window only after DragAcceptFiles; it arrives as WM_DROPFILES carrying the drop
// handle in wParam, and stays open until DragFinish or the window's destruction.
TEST_F(Windows, FileDrops) {
    HWND window = make();
    EXPECT_FALSE(wt::dropFiles(window, {"/tmp/a"})) << "not accepting files yet";
    DragAcceptFiles(window, 1);
    EXPECT_TRUE(wt::windowAcceptsFiles(window));
    // The second path is UTF-8, its last character taking two bytes, so the drop must turn it into
    // a single UTF-16 unit.
    ASSERT_TRUE(wt::dropFiles(window, {"/tmp/first.png", "/tmp/caf\xC3\xA9"}));
    EXPECT_EQ(wt::openDropCount(), 1u);

    MSG message{};
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), 1);
    ASSERT_EQ(message.message, WM_DROPFILES);
    const auto drop = reinterpret_cast<HDROP>(message.wParam);
    // Index 0xFFFFFFFF asks for the number of files rather than a name.
    EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 2u);
    EXPECT_EQ(DragQueryFileW(drop, 0, nullptr, 0), 14u) << "length without a buffer";
    WCHAR buffer[32];
    // "/tmp/caf" is 8 units and the accented letter one more, so 9 units are copied.
    ASSERT_EQ(DragQueryFileW(drop, 1, buffer, 32), 9u);
    EXPECT_EQ(std::u16string(buffer), u"/tmp/caf\u00E9") << shown(buffer);
    // A buffer of 5 units holds 4 characters and the terminator, so "/tmp/first.png" comes back as
    // "/tmp" and the answer is 4.
    ASSERT_EQ(DragQueryFileW(drop, 0, buffer, 5), 4u) << "cut to the buffer, zero-terminated";
    EXPECT_EQ(std::u16string(buffer), u"/tmp");
    EXPECT_EQ(DragQueryFileW(drop, 2, buffer, 32), 0u) << "index past the files";
    DragFinish(drop);
    EXPECT_EQ(wt::openDropCount(), 0u);
    SetLastError(0);
    // The finished handle is no longer known, so the count query answers 0 with
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 0u) << "a finished drop";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A drop never finished goes with its window.
    ASSERT_TRUE(wt::dropFiles(window, {"/tmp/b"}));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(wt::openDropCount(), 0u);
    DragAcceptFiles(window, 0);  // an unknown window: nothing happens
}

// Each case calls TranslateMessage and then posts a WM_USER marker; whether a WM_CHAR is taken
// before the marker shows what the translation posted.
TEST_F(Windows, TranslateMessagePostsCharactersOfKeyDowns) {
    HWND window = make();
    struct Case {
        UINT message;
        WPARAM key;
        BOOL answer;
        WPARAM character;  // 0: none posted
    };
    // 'A' gives 'a', digits and 0x0D give themselves; key 0x70 and key-ups answer 1 without
    // posting a character, and messages other than key messages answer 0.
    const Case cases[] = {
        {WM_KEYDOWN, 'A', 1, 'a'}, {WM_KEYDOWN, '7', 1, '7'},   {WM_KEYDOWN, 0x0D, 1, 0x0D},
        {WM_KEYDOWN, 0x70, 1, 0},  {WM_KEYUP, 'A', 1, 0},       {WM_MOUSEMOVE, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const MSG key{window, c.message, c.key, 1, 0, {0, 0}};
        EXPECT_EQ(TranslateMessage(&key), c.answer) << c.key;
        ASSERT_TRUE(PostMessageW(window, WM_USER, 0, 0));
        MSG next{};
        ASSERT_EQ(GetMessageW(&next, nullptr, 0, 0), 1);
        if (c.character != 0) {
            EXPECT_EQ(next.message, WM_CHAR) << c.key;
            EXPECT_EQ(next.wParam, c.character);
            ASSERT_EQ(GetMessageW(&next, nullptr, 0, 0), 1);
        }
        EXPECT_EQ(next.message, WM_USER) << c.key;
    }
    EXPECT_TRUE(DestroyWindow(window));
}

// The helpers post mouse coordinates as two 16-bit words in lParam: x of -3 becomes the low word
// 0xFFFD and y of 70000 - 65536 = 4464 the high word 0x1170.
TEST(WindowsTesting, InputHelpersPostWhatTheSystemPosts) {
    const RegisteredClass registered(recordingClass());
    ASSERT_NE(registered.atom(), 0);
    HWND window =
        CreateWindowExW(0, kClass, u"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, kInstance, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wt::postMouseMove(window, -3, 70000 - 65536));
    ASSERT_TRUE(wt::postMouseButton(window, wt::MouseButton::Right, true, 1, 2));
    ASSERT_TRUE(wt::postMouseButton(window, wt::MouseButton::Left, false, 1, 2));
    ASSERT_TRUE(wt::postKey(window, 'Q', false));
    // Expected in posting order; a pressed right button also sets its flag 0x0002 in wParam, and a
    // key-up carries a repeat count of 1 with the top two bits of lParam set.
    const struct {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    } expected[] = {
        {WM_MOUSEMOVE, 0, 0x1170FFFD},
        {WM_RBUTTONDOWN, 0x0002, 0x00020001},
        {WM_LBUTTONUP, 0, 0x00020001},
        {WM_KEYUP, 'Q', static_cast<LPARAM>(0xC0000001u)},
    };
    for (const auto& e : expected) {
        MSG message{};
        ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), 1);
        EXPECT_EQ(message.hwnd, window);
        EXPECT_EQ(message.message, e.message);
        EXPECT_EQ(message.wParam, e.wParam);
        EXPECT_EQ(message.lParam, e.lParam);
    }
    EXPECT_TRUE(DestroyWindow(window));
}

// Only the executable's own module handle and the arrow cursor are known; other module names and
// cursor resources are refused with their own errors.
TEST(ModuleAndCursor, OnlyTheExecutableAndTheArrow) {
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    // Repeated calls return the same handle.
    EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(nullptr));
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(u"user32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(LoadCursorW(nullptr, IDC_ARROW), nullptr);
    SetLastError(0);
    // A resource number other than the arrow's is refused with ERROR_RESOURCE_NAME_NOT_FOUND.
    EXPECT_EQ(LoadCursorW(nullptr, MAKEINTRESOURCEW(32513)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}
