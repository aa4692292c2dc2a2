/*
 * Holds what every window shares between its message thread and its owner: a drop flag, the set of
 * registered key codes and the event queue, the last two each behind its own Util::Exclusive lock.
 * The window thread checks keys and queues events, and the owner registers keys and takes all
 * events at once.
 */
#include "render/window/WindowBase.h"

#include "RuntimeCommon/LogLine.h"

namespace Zirk {

void* WindowBase::nativeHandle() { return nullptr; }

void* WindowBase::nativeAuxHandle() { return nullptr; }

void WindowBase::platformEnableDrop() {}

void WindowBase::addDropEvent() {
    // Only the first call reaches the platform hook; later calls return here.
    if (dropEnabled.load()) return;
    platformEnableDrop();
    dropEnabled.store(true);
}

void WindowBase::fileDropped(const std::string& path) {
    if (path.empty()) {
        LogLine(LogSeverity::Warning, "File drop with empty path");
        return;
    }
    if (!dropEnabled.load()) {
        LogLine(LogSeverity::Warning, "Ignoring dropped file because addDropEvent() not called: ") << path;
        return;
    }
    queueEvent(std::make_unique<WindowEventDragAndDrop>(path));
}

void WindowBase::addKeyEvents(const std::vector<std::uint8_t>& keys) {
    auto access = registeredKeys.lock();
    access->insert(keys.begin(), keys.end());
}

std::vector<NotNull<std::unique_ptr<WindowEvent>>> WindowBase::takeEvents() {
    std::vector<NotNull<std::unique_ptr<WindowEvent>>> taken;
    auto access = events.lock();
    // Swapping with an empty vector hands over every queued event and empties the queue under one
    // lock.
    access->swap(taken);
    return taken;
}

// Asked by the window thread for each key message; unregistered keys are dispatched normally.
bool WindowBase::keyRegistered(std::uint8_t key) { return registeredKeys.lock()->count(key) != 0; }

void WindowBase::queueEvent(std::unique_ptr<WindowEvent> event) {
    NotNull<std::unique_ptr<WindowEvent>> queued(std::move(event));
    {
        auto access = events.lock();
        if (access->size() < kMaxQueuedEvents) {
            access->push_back(std::move(queued));
            return;
        }
    }
    // The dropped event is gone with `queued`; the warning waits until the lock is released.
    LogLine(LogSeverity::Warning, "Full queue, skippin event");
}

}  // namespace Zirk
