#pragma once
// Events a window queues for its owner, who tells the kinds apart by their dynamic type.

#include <cstdint>
#include <string>
#include <utility>

namespace Zirk {

class WindowEvent {
public:
    virtual ~WindowEvent() = default;
};

class WindowEventKey : public WindowEvent {
public:
    explicit WindowEventKey(std::uint8_t keyCode) : key(keyCode) {}
    // The virtual-key code.
    std::uint8_t key;
};

class WindowEventKeyDown : public WindowEventKey {
public:
    using WindowEventKey::WindowEventKey;
};

class WindowEventKeyUp : public WindowEventKey {
public:
    using WindowEventKey::WindowEventKey;
};

class WindowEventDragAndDrop : public WindowEvent {
public:
    explicit WindowEventDragAndDrop(std::string droppedPath) : path(std::move(droppedPath)) {}
    // UTF-8.
    std::string path;
};

}  // namespace Zirk
