// The window layer: the base's event queue, key registration and drops; the Win32 window with its message
// thread, fed through the headless window stand-in; the window without a native window; the factories.

#include "render/window/WindowBase.h"
#include "render/window/WindowFactory.h"

#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "platform/window/Windows.h"
#include "platform/window/WindowsTesting.h"
#include "RuntimeCommon/LogEntry.h"
#include "support/ControlsRestored.h"
#include "support/LogCapture.h"
#include "support/OwnProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

using zirktest::CapturedLine;
using zirktest::LogCapture;
namespace wt = win32::testing;

namespace {

using Events = std::vector<Zirk::NotNull<std::unique_ptr<Zirk::WindowEvent>>>;

// One line per event: "down 65", "up 65", "drop /path".
std::vector<std::string> described(const Events& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        // The outer get() unwraps NotNull to the unique_ptr, and the inner one gives the raw event
        // pointer the casts need.
        const Zirk::WindowEvent* e = event.get().get();
        if (auto* down = dynamic_cast<const Zirk::WindowEventKeyDown*>(e))
            out.push_back("down " + std::to_string(down->key));
        else if (auto* up = dynamic_cast<const Zirk::WindowEventKeyUp*>(e))
            out.push_back("up " + std::to_string(up->key));
        else if (auto* drop = dynamic_cast<const Zirk::WindowEventDragAndDrop*>(e))
            out.push_back("drop " + drop->path);
        else
            out.push_back("unknown");
    }
    return out;
}

// Counts captured lines whose severity and whole text both match exactly, so a test can require a
// message once, twice or never. A longer or shorter text does not count.
std::size_t countLines(const LogCapture& capture, LogSeverity level, const std::string& text) {
    const auto lines = capture.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
        return l.level == level && l.text == text;
    }));
}

// A base whose platform part counts how often it is asked to accept drops.
class CountingWindow : public Zirk::WindowBase {
public:
    // The queries all answer neutral values, because only the drop enabling is observed here.
    glm::ivec2 size() override { return {0, 0}; }
    bool quitRequested() override { return false; }
    glm::ivec2 mouseDownPosition() override { return {0, 0}; }
    glm::ivec2 mousePosition() override { return {0, 0}; }
    std::int32_t mouseButtonsHeld() override { return 0; }
    std::int32_t takeMouseButtonsPressed() override { return 0; }
    std::int32_t takeMouseButtonsReleased() override { return 0; }

    // Incremented by each platformEnableDrop call; the drop test expects 1 after two addDropEvent
    // calls.
    int enableCalls = 0;

    // A static member, because platformEnableDrop is protected and only code inside the class may
    // name &CountingWindow::platformEnableDrop.
    static std::ptrdiff_t enableDropSlot();

protected:
    void platformEnableDrop() override { ++enableCalls; }
};

// The slot of a virtual function in its class's table, from the pointer-to-member form of the C++ ABI this
// project is built with: one more than the slot's byte offset.
template <class Member>
std::ptrdiff_t vtableSlot(Member member) {
    // A pointer to a virtual member is two words in this ABI; the assertion stops the build where
    // that layout does not hold.
    static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &member, sizeof raw);
    // For a virtual member the first word is the byte offset plus one, hence odd. An even value is
    // a plain function address.
    EXPECT_EQ(raw[0] % 2, 1) << "not virtual";
    // On a 64-bit build, a first word of 17 means byte offset 16 and slot (17 - 1) / 8 = 2.
    return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

std::ptrdiff_t CountingWindow::enableDropSlot() { return vtableSlot(&CountingWindow::platformEnableDrop); }

// The window class of the render windows is registered once per process, by the first window made.
const char* const kWindowClass = "the render windows' class";

// For a window the test makes.
Zirk::WindowSettings settings(const std::string& title, bool hidden = true) {
    // Passes kWindowClass to readsOncePerProcess before any window is made from these settings;
    // the registration-failure test names the same key in claimFirstUse.
    zirktest::readsOncePerProcess(kWindowClass);
    Zirk::WindowSettings s;
    s.title = title;
    // 128 by 128 is the client size the creation tests expect back from size().
    s.size = {128, 128};
    s.hidden = hidden;
    return s;
}

// nativeHandle returns an untyped pointer; the tests expect the window handle for a Win32 window
// and null for the null window.
win32::HWND handleOf(Zirk::IWindow& window) { return static_cast<win32::HWND>(window.nativeHandle()); }

// A Win32 window made for a test, with its handle; every check after posting waits until the window's
// thread has handled everything posted.
class Win32WindowTest : public ::testing::Test {
protected:
    // A failing assertion here stops the test before its body runs, so each body may use window
    // and hwnd.
    void SetUp() override {
        window = Zirk::createWin32Window(settings("test"));
        ASSERT_TRUE(window);
        hwnd = handleOf(*window);
        ASSERT_NE(hwnd, nullptr);
    }
    // Waiting for idle makes the window thread's handling of every posted message visible before
    // the checks read any state.
    void idle() { ASSERT_TRUE(wt::waitForIdle(hwnd)); }

    // Members are destroyed in reverse order, so the window goes first, while the log capture is
    // still active and before injected failures are cleared.
    zirktest::InjectedFailuresCleared cleared;
    LogCapture capture;
    std::unique_ptr<Zirk::IWindow> window;
    win32::HWND hwnd = nullptr;
};

}  // namespace

// Pins the virtual layout of IWindow: each operation must sit in slot i + 2 in declaration order,
// with the protected platformEnableDrop last at slot 15. Inserting or reordering a virtual fails
// here.
TEST(WindowInterface, VirtualOperationsKeepTheirOrder) {
    // Slots 0 and 1 are the two destructor entries.
    using W = Zirk::IWindow;
    const std::ptrdiff_t slots[] = {
        vtableSlot(&W::size),
        vtableSlot(&W::nativeHandle),
        vtableSlot(&W::nativeAuxHandle),
        vtableSlot(&W::quitRequested),
        vtableSlot(&W::addDropEvent),
        vtableSlot(&W::fileDropped),
        vtableSlot(&W::mouseDownPosition),
        vtableSlot(&W::mousePosition),
        vtableSlot(&W::mouseButtonsHeld),
        vtableSlot(&W::takeMouseButtonsPressed),
        vtableSlot(&W::takeMouseButtonsReleased),
        vtableSlot(&W::addKeyEvents),
        vtableSlot(&W::takeEvents),
        CountingWindow::enableDropSlot(),
    };
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(std::size(slots)); ++i)
        EXPECT_EQ(slots[i], i + 2) << "operation " << i + 1;
}

// Sends 258 drops into a 256-event queue. The last two are refused with one warning each, and the
// first 256 remain in order.
TEST(WindowBase, QueueHoldsAtMost256EventsAndDropsTheNewest) {
    LogCapture capture;
    auto window = Zirk::createNullWindow();
    window->addDropEvent();
    for (int i = 0; i < 258; ++i) window->fileDropped("/f" + std::to_string(i));
    EXPECT_EQ(countLines(capture, LogSeverity::Warning, "Full queue, skippin event"), 2u);

    const auto events = described(window->takeEvents());
    ASSERT_EQ(events.size(), 256u);
    EXPECT_EQ(events.front(), "drop /f0");
    EXPECT_EQ(events.back(), "drop /f255") << "the oldest stay";

    // Taking the events empties the queue, so there is room again at once and a second take gives
    // nothing.
    window->fileDropped("/again");
    EXPECT_EQ(described(window->takeEvents()), std::vector<std::string>{"drop /again"});
    EXPECT_TRUE(window->takeEvents().empty());
}

// Expects one warning for each refusal and no queued event: a drop before addDropEvent is refused,
// and so is an empty path.
TEST(WindowBase, DropsBeforeAddDropEventAndEmptyPathsAreOnlyLogged) {
    LogCapture capture;
    CountingWindow window;
    window.fileDropped("/early.png");
    window.fileDropped("");
    EXPECT_EQ(countLines(capture, LogSeverity::Warning,
                         "Ignoring dropped file because addDropEvent() not called: /early.png"),
              1u);
    EXPECT_EQ(countLines(capture, LogSeverity::Warning, "File drop with empty path"), 1u);
    EXPECT_TRUE(window.takeEvents().empty());

    // A second addDropEvent must not ask the platform again.
    window.addDropEvent();
    window.addDropEvent();
    EXPECT_EQ(window.enableCalls, 1) << "the platform is asked once";
    // An empty path is refused even once drops are enabled, while the valid path after it still
    // queues.
    window.fileDropped("");
    window.fileDropped("/late.png");
    EXPECT_EQ(countLines(capture, LogSeverity::Warning, "File drop with empty path"), 2u);
    EXPECT_EQ(described(window.takeEvents()), std::vector<std::string>{"drop /late.png"});
}

// The null window answers zero, null or false to every query, yet it queues drop events like any
// window.
TEST(NullWindow, AnswersNeutralValuesAndStillQueues) {
    auto window = Zirk::createNullWindow();
    EXPECT_EQ(window->size(), glm::ivec2(0, 0));
    EXPECT_EQ(window->nativeHandle(), nullptr);
    EXPECT_EQ(window->nativeAuxHandle(), nullptr);
    EXPECT_FALSE(window->quitRequested());
    EXPECT_EQ(window->mouseDownPosition(), glm::ivec2(0, 0));
    EXPECT_EQ(window->mousePosition(), glm::ivec2(0, 0));
    EXPECT_EQ(window->mouseButtonsHeld(), 0);
    EXPECT_EQ(window->takeMouseButtonsPressed(), 0);
    EXPECT_EQ(window->takeMouseButtonsReleased(), 0);
    // Registering a key adds no event by itself; the only event taken is the drop.
    window->addKeyEvents({65});
    window->addDropEvent();
    window->fileDropped("/x");
    EXPECT_EQ(described(window->takeEvents()), std::vector<std::string>{"drop /x"});
}

// Before any other window of the process: the class is registered by the first window that succeeds.
TEST(Win32Window, AFailedClassRegistrationGivesTheNullWindowAndIsTriedAgain) {
    // claimFirstUse must run before any window of the process is made, since only the first
    // successful window registers the class.
    zirktest::claimFirstUse("A failed registration of the window class", kWindowClass);
    const zirktest::InjectedFailuresCleared cleared;
    LogCapture capture;
    // Only the next RegisterClassExW call fails, with error 5. The test expects the error text
    // logged twice and createWindow to fall back to a window without a native handle.
    win32::testing::failNextCalls("RegisterClassExW", win32::ERROR_ACCESS_DENIED);
    auto window = Zirk::createWindow(settings("unregistered"));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->nativeHandle(), nullptr);
    EXPECT_EQ(countLines(capture, LogSeverity::Error, "Unable to create window: RegisterClassEx: 5 Access is denied."),
              2u);
    // The failed attempt must leave no native window behind.
    EXPECT_EQ(wt::windowCount(), 0u);
    // The failure is not remembered, so a later window retries the registration and succeeds.
    EXPECT_NE(Zirk::createWin32Window(settings("unregistered")), nullptr) << "the next window registers the class";
}

TEST(Win32Window, CreationGivesTheClientSizeAndVisibilityAsked) {
    struct Case {
        bool hidden;
    };
    // Runs once hidden and once shown. Each run checks the client size, visibility, the logged
    // outer rectangle and the thread named after the title.
    for (const Case c : {Case{true}, Case{false}}) {
        LogCapture capture;
        auto window = Zirk::createWindow(settings("made", c.hidden));
        win32::HWND hwnd = handleOf(*window);
        ASSERT_NE(hwnd, nullptr);
        EXPECT_EQ(window->size(), glm::ivec2(128, 128));
        EXPECT_EQ(window->nativeAuxHandle(), nullptr);
        EXPECT_EQ(wt::windowVisible(hwnd), !c.hidden);
        EXPECT_FALSE(window->quitRequested());
        EXPECT_EQ(countLines(capture, LogSeverity::Debug, "Created window \"made\": -8 -31 136 136"), 1u);
        const auto names = win32::testing::namedThreadFullNames();
        EXPECT_NE(std::find(names.begin(), names.end(), "WindowThread_made"), names.end());
    }
}

TEST(Win32Window, DestructionEndsTheThreadAndDestroysTheWindow) {
    LogCapture capture;
    auto window = Zirk::createWin32Window(settings("gone"));
    ASSERT_TRUE(window);
    win32::HWND hwnd = handleOf(*window);
    // Resetting must stop and join the message thread and destroy the native window before
    // returning, since the checks below run right after.
    window.reset();
    EXPECT_EQ(wt::windowCount(), 0u);
    const auto names = win32::testing::namedThreadFullNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), "WindowThread_gone"), names.end()) << "the thread was joined";
    EXPECT_EQ(countLines(capture, LogSeverity::Debug, "Window gone received quit message"), 1u);
    win32::RECT rect{};
    // GetClientRect on the stale handle must fail, which shows the native window is really gone.
    EXPECT_FALSE(win32::GetClientRect(hwnd, &rect));
}

TEST(Win32Window, CreationFailuresGiveTheNullWindowAndAreLoggedTwice) {
    struct Case {
        const char* call;
        const char* text;
    };
    const Case cases[] = {
        {"GetModuleHandleW", "Unable to create window: GetModuleHandle: 5 Access is denied."},
        {"CreateWindowExW", "Unable to create window: CreateWindowEx: 5 Access is denied."},
        {"UpdateWindow", "Unable to create window: UpdateWindow: 5 Access is denied."},
    };
    const zirktest::InjectedFailuresCleared cleared;
    // Each case fails one creation step. Whatever was built before that step must be undone, and
    // the thread must have ended.
    for (const auto& c : cases) {
        LogCapture capture;
        win32::testing::failNextCalls(c.call, win32::ERROR_ACCESS_DENIED);
        auto window = Zirk::createWindow(settings("broken"));
        ASSERT_TRUE(window) << c.call;
        EXPECT_EQ(window->nativeHandle(), nullptr) << c.call;
        EXPECT_EQ(window->size(), glm::ivec2(0, 0)) << c.call;
        EXPECT_EQ(countLines(capture, LogSeverity::Error, c.text), 2u) << c.call;
        EXPECT_EQ(wt::windowCount(), 0u) << "a window made before the failure is destroyed: " << c.call;
        const auto names = win32::testing::namedThreadFullNames();
        EXPECT_EQ(std::find(names.begin(), names.end(), "WindowThread_broken"), names.end())
            << "the thread has ended: " << c.call;
        // Removes any injected failure that was not consumed, so the next creation shows that a
        // fresh attempt recovers.
        win32::testing::clearInjectedFailures();
        EXPECT_NE(Zirk::createWin32Window(settings("broken")), nullptr) << "the next attempt works: " << c.call;
    }
}

TEST(Win32Window, AnUnadjustableFrameUsesTheClientSizeAsOuterSize) {
    const zirktest::InjectedFailuresCleared cleared;
    LogCapture capture;
    // With AdjustWindowRect failing, the 128 by 128 asked for becomes the outer size. The client
    // area is then 128 - 16 by 128 - 39, that is 112 by 89.
    win32::testing::failNextCalls("AdjustWindowRect", win32::ERROR_INVALID_PARAMETER);
    auto window = Zirk::createWin32Window(settings("flat"));
    ASSERT_TRUE(window);
    EXPECT_EQ(countLines(capture, LogSeverity::Warning, "Window flat couldn't adjust rect: 87 The parameter is incorrect."),
              1u);
    EXPECT_EQ(countLines(capture, LogSeverity::Debug, "Created window \"flat\": 0 0 128 128"), 1u);
    EXPECT_EQ(window->size(), glm::ivec2(128 - 16, 128 - 39));
}

TEST_F(Win32WindowTest, KeysQueueEventsOnlyOnceRegistered) {
    // A key reaches the window before registration yet queues nothing. After 'A' (65) and space
    // (32) are registered, the unregistered 'B' is skipped and the rest queue in posting order.
    const win32::BYTE a = 'A';
    ASSERT_TRUE(wt::postKey(hwnd, a, true));
    idle();
    EXPECT_TRUE(window->takeEvents().empty()) << "an unregistered key reaches the window";

    window->addKeyEvents({a, 0x20});
    ASSERT_TRUE(wt::postKey(hwnd, a, true));
    ASSERT_TRUE(wt::postKey(hwnd, 'B', true));
    ASSERT_TRUE(wt::postKey(hwnd, 0x20, true));
    ASSERT_TRUE(wt::postKey(hwnd, a, false));
    idle();
    EXPECT_EQ(described(window->takeEvents()), (std::vector<std::string>{"down 65", "down 32", "up 65"}));
}

TEST_F(Win32WindowTest, KeyEventsStopAt256) {
    window->addKeyEvents({'K'});
    // Sends 257 alternating posts starting with a down. Event 256 comes from i = 255, which is
    // odd, so it is an up; the 257th post, a down, is refused with one warning.
    for (int i = 0; i < 257; ++i) ASSERT_TRUE(wt::postKey(hwnd, 'K', (i % 2) == 0));
    idle();
    EXPECT_EQ(countLines(capture, LogSeverity::Warning, "Full queue, skippin event"), 1u);
    const auto events = described(window->takeEvents());
    ASSERT_EQ(events.size(), 256u);
    EXPECT_EQ(events.back(), "up 75");
    // After the events are taken, the queue accepts keys again.
    ASSERT_TRUE(wt::postKey(hwnd, 'K', true));
    idle();
    EXPECT_EQ(described(window->takeEvents()), std::vector<std::string>{"down 75"});
}

TEST_F(Win32WindowTest, DropsReachTheOwnerOnlyOnceEnabled) {
    // dropFiles fails while the window does not accept files, so nothing can be delivered before
    // addDropEvent.
    EXPECT_FALSE(wt::dropFiles(hwnd, {"/tmp/a.png"})) << "the window does not accept files yet";
    window->addDropEvent();
    EXPECT_TRUE(wt::windowAcceptsFiles(hwnd));

    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> events;
        std::vector<std::string> errors;
    };
    // The first case expects the UTF-8 name back unchanged. The second drops an empty list and
    // expects the first query error. The third has an empty path in the middle, which is skipped
    // with the second query error while its neighbours arrive.
    const Case cases[] = {
        {{"/tmp/a.png", "/tmp/caf\xC3\xA9.png"}, {"drop /tmp/a.png", "drop /tmp/caf\xC3\xA9.png"}, {}},
        {{}, {}, {"DragQueryFileW1 failed"}},
        {{"/tmp/b", "", "/tmp/c"}, {"drop /tmp/b", "drop /tmp/c"}, {"DragQueryFileW2 failed"}},
    };
    for (const auto& c : cases) {
        // Clearing per case makes each case check only its own error lines.
        capture.clear();
        ASSERT_TRUE(wt::dropFiles(hwnd, c.paths));
        idle();
        EXPECT_EQ(described(window->takeEvents()), c.events);
        std::vector<std::string> errors;
        for (const auto& line : capture.lines())
            if (line.level == LogSeverity::Error) errors.push_back(line.text);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST_F(Win32WindowTest, MouseButtonsAndPositions) {
    using wt::MouseButton;
    // A move alone sets the position but holds no button.
    ASSERT_TRUE(wt::postMouseMove(hwnd, 5, 6));
    idle();
    EXPECT_EQ(window->mousePosition(), glm::ivec2(5, 6));
    EXPECT_EQ(window->mouseButtonsHeld(), 0);

    // Each step: what is posted, then the state it leaves.
    struct Step {
        const char* what;
        MouseButton button;
        bool down;
        int x;
        int y;
        int held;
        glm::ivec2 downAt;
        glm::ivec2 at;
        bool captured;
    };
    // Right down while left is held changes nothing shown, because held, down position and
    // position keep the left press. A right press outside the client at negative coordinates is
    // recorded as is. A middle press keeps the right press's state. Capture is expected whenever a
    // button is held.
    const Step steps[] = {
        {"left down", MouseButton::Left, true, 10, 20, 1, {10, 20}, {10, 20}, true},
        {"right down while left held", MouseButton::Right, true, 30, 40, 1, {10, 20}, {10, 20}, true},
        {"right up while left held", MouseButton::Right, false, 31, 41, 1, {10, 20}, {10, 20}, true},
        {"left up", MouseButton::Left, false, 11, 21, 0, {10, 20}, {10, 20}, false},
        {"right down outside, negative", MouseButton::Right, true, -5, -7, 2, {-5, -7}, {-5, -7}, true},
        {"middle down counts as handled only", MouseButton::Middle, true, 1, 1, 2, {-5, -7}, {-5, -7}, true},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(wt::postMouseButton(hwnd, s.button, s.down, s.x, s.y));
        idle();
        EXPECT_EQ(window->mouseButtonsHeld(), s.held) << s.what;
        EXPECT_EQ(window->mouseDownPosition(), s.downAt) << s.what;
        EXPECT_EQ(window->mousePosition(), s.at) << s.what;
        EXPECT_EQ(wt::captureWindow(), s.captured ? hwnd : nullptr) << s.what;
    }
    // Each take call returns its value once and then zero. The pressed value 2 comes from the
    // right press outside, and the released value 1 from the left up.
    EXPECT_EQ(window->takeMouseButtonsPressed(), 2) << "the last accepted press";
    EXPECT_EQ(window->takeMouseButtonsPressed(), 0) << "taken once";
    EXPECT_EQ(window->takeMouseButtonsReleased(), 1);
    EXPECT_EQ(window->takeMouseButtonsReleased(), 0);
    EXPECT_TRUE(window->takeEvents().empty()) << "mouse input queues no events";
}

TEST_F(Win32WindowTest, CloseRequestSetsQuitAndLeavesTheWindowOpen) {
    // A close request only sets the quit flag; the window must stay open with its size intact.
    ASSERT_TRUE(wt::postClose(hwnd));
    idle();
    EXPECT_TRUE(window->quitRequested());
    EXPECT_EQ(countLines(capture, LogSeverity::Debug, "Window quit requested"), 1u);
    EXPECT_EQ(window->size(), glm::ivec2(128, 128)) << "still open";
    EXPECT_EQ(wt::windowCount(), 1u);

    // Other user messages are dispatched and end nothing; the quit request stays.
    ASSERT_TRUE(win32::PostMessageW(hwnd, win32::WM_USER, 1337, 1));
    ASSERT_TRUE(win32::PostMessageW(hwnd, win32::WM_USER, 1, 1338));
    idle();
    EXPECT_EQ(wt::windowCount(), 1u);
    EXPECT_TRUE(window->quitRequested());
}

TEST_F(Win32WindowTest, SizeFailureCarriesTheLastErrorText) {
    // Only the next GetClientRect fails, so size throws once with the call name, error number and
    // system text, and the following call succeeds.
    win32::testing::failNextCalls("GetClientRect", win32::ERROR_INVALID_WINDOW_HANDLE);
    try {
        window->size();
        ADD_FAILURE() << "size without a client rectangle";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetClientRect: 1400 Invalid window handle.");
    }
    EXPECT_EQ(window->size(), glm::ivec2(128, 128));
}

namespace {

// Writes each log line to stderr, where the death test matcher looks for the expected text.
void stderrSink(LogSeverity level, const std::string& text) {
    std::fprintf(stderr, "[level %d] %s\n", static_cast<int>(level), text.c_str());
}

}  // namespace

// Failures of the message thread, or of the quit request that would end it, end the process.
TEST(Win32WindowDeath, FatalFailures) {
    // The threadsafe style runs each EXPECT_EXIT in a freshly started child, so the window and its
    // thread start anew there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The failing GetMessageW is met on the window thread once the posted message wakes it. The
    // main thread spins until the fatal failure exits the child with code 123.
    EXPECT_EXIT(
        {
            setLogSink(&stderrSink);
            auto window = Zirk::createWin32Window(settings("loop"));
            win32::testing::failNextCalls("GetMessageW", win32::ERROR_INVALID_HANDLE);
            win32::PostMessageW(handleOf(*window), win32::WM_USER, 0, 0);
            for (;;) std::this_thread::yield();
        },
        ::testing::ExitedWithCode(123),
        "Fatal error in Window update thread: loop: Window loop GetMessage: 6 The handle is invalid\\.");
    // The destructor's quit request is made to fail, and the child must exit with code 123 and the
    // destructor's message.
    EXPECT_EXIT(
        {
            setLogSink(&stderrSink);
            auto window = Zirk::createWin32Window(settings("lost"));
            win32::testing::failNextCalls("PostMessageW", win32::ERROR_INVALID_WINDOW_HANDLE);
            window.reset();
        },
        ::testing::ExitedWithCode(123), "Fatal error in ~Win32Window 1400 Invalid window handle\\.");
}
