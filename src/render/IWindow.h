#pragma once
// Zirk::IWindow: a window a back end may own and draw into. The back end only destroys it. Input arrives on
// the window's own thread; every operation here is called from the owner's thread.

#include "render/WindowEvent.h"
#include "RuntimeCommon/NotNull.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zirk {

class IWindow {
public:
    virtual ~IWindow() = default;

    // The client area in pixels.
    virtual glm::ivec2 size() = 0;
    virtual void* nativeHandle() = 0;
    virtual void* nativeAuxHandle() = 0;
    // True from the moment the user asked to close the window; the window stays open.
    virtual bool quitRequested() = 0;
    // From now on, files dropped onto the window are queued as WindowEventDragAndDrop.
    virtual void addDropEvent() = 0;
    virtual void fileDropped(const std::string& path) = 0;
    // Client coordinates of the last accepted press and of the mouse.
    virtual glm::ivec2 mouseDownPosition() = 0;
    virtual glm::ivec2 mousePosition() = 0;
    // 0 none, 1 left, 2 right.
    virtual std::int32_t mouseButtonsHeld() = 0;
    // The button of the last accepted press (release), once; 0 afterwards.
    virtual std::int32_t takeMouseButtonsPressed() = 0;
    virtual std::int32_t takeMouseButtonsReleased() = 0;
    // Virtual-key codes whose downs and ups are queued as key events instead of reaching the window.
    virtual void addKeyEvents(const std::vector<std::uint8_t>& keys) = 0;
    // The queued events, oldest first; the queue is empty afterwards.
    virtual std::vector<NotNull<std::unique_ptr<WindowEvent>>> takeEvents() = 0;

protected:
    IWindow() = default;
    IWindow(const IWindow&) = delete;
    IWindow& operator=(const IWindow&) = delete;

    // Lets the native window accept file drops; called once, by addDropEvent.
    virtual void platformEnableDrop() = 0;
};

}  // namespace Zirk
