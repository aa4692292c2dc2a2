#pragma once
// Zirk::WindowBase: the event queue, key registration and file drops every window shares. The queue holds
// at most kMaxQueuedEvents; newer events are dropped while it is full, never older ones.

#include "render/IWindow.h"
#include "RuntimeCommon/Exclusive.h"

#include <atomic>
#include <cstddef>
#include <set>

namespace Zirk {

class WindowBase : public IWindow {
public:
    static constexpr std::size_t kMaxQueuedEvents = 256;

    void* nativeHandle() override;
    void* nativeAuxHandle() override;
    void addDropEvent() override;
    void fileDropped(const std::string& path) override;
    void addKeyEvents(const std::vector<std::uint8_t>& keys) override;
    std::vector<NotNull<std::unique_ptr<WindowEvent>>> takeEvents() override;

protected:
    WindowBase() = default;

    void platformEnableDrop() override;

    bool keyRegistered(std::uint8_t key);
    void queueEvent(std::unique_ptr<WindowEvent> event);

private:
    std::atomic<bool> dropEnabled{false};
    Util::Exclusive<std::set<std::uint8_t>> registeredKeys;
    Util::Exclusive<std::vector<NotNull<std::unique_ptr<WindowEvent>>>> events;
};

}  // namespace Zirk
