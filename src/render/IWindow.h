#pragma once
// Zirk::IWindow: a window a back end may own and draw into. The back end only destroys it.

namespace Zirk {

class IWindow {
public:
    virtual ~IWindow() = default;

protected:
    IWindow() = default;
    IWindow(const IWindow&) = delete;
    IWindow& operator=(const IWindow&) = delete;
};

}  // namespace Zirk
