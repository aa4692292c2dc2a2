#pragma once
// Win32Window: a native window whose messages are handled on a thread of its own. The thread turns input
// into ThreadSharedData (mouse, close requests) and into the base's queued events (registered keys, drops).

#include "render/window/WindowBase.h"
#include "render/window/WindowSettings.h"

#include "platform/window/Windows.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace Zirk {

// Shared by the window object, its thread and its window procedure.
struct ThreadSharedData {
    static constexpr std::int32_t kSentinel = 12345;

    // Set when the user asks to close the window; never cleared.
    std::atomic<bool> quit{false};
    // Proves that a pointer found in the window's user data is one of these.
    std::int32_t sentinel = kSentinel;
    std::mutex mutex;
    // Guarded by `mutex`: client coordinates, and buttons as 0 none, 1 left, 2 right.
    glm::ivec2 mouseDownPosition{0, 0};
    glm::ivec2 mousePosition{0, 0};
    std::int32_t buttonsHeld = 0;
    std::int32_t buttonPressed = 0;
    std::int32_t buttonReleased = 0;
};

class Win32Window final : public WindowBase {
public:
    // Returns once the thread has made the window; throws (after logging) when it could not.
    explicit Win32Window(const WindowSettings& settings);
    // Asks the thread to quit and joins it; the thread destroys the window.
    ~Win32Window() override;

    glm::ivec2 size() override;
    void* nativeHandle() override;
    bool quitRequested() override;
    glm::ivec2 mouseDownPosition() override;
    glm::ivec2 mousePosition() override;
    std::int32_t mouseButtonsHeld() override;
    std::int32_t takeMouseButtonsPressed() override;
    std::int32_t takeMouseButtonsReleased() override;

    // The quit request the destructor posts to the window.
    static constexpr win32::WPARAM kQuitWParam = 1337;
    static constexpr win32::LPARAM kQuitLParam = 1338;

protected:
    void platformEnableDrop() override;

private:
    void windowThreadMain(std::shared_ptr<ThreadSharedData> threadShared, std::string title,
                          std::promise<win32::HWND> created, bool hidden, glm::ivec2 clientSize,
                          Util::Optional<glm::ivec2> position);
    // `made` is the thread's own copy of the handle: `window` belongs to the owner's thread.
    void runMessageLoop(ThreadSharedData& threadShared, win32::HWND made, const std::string& title);
    void handleDrop(const win32::MSG& message);

    std::shared_ptr<ThreadSharedData> shared;
    win32::HWND window = nullptr;
    std::thread thread;
};

}  // namespace Zirk
