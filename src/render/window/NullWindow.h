#pragma once
// NullWindow: stands in when no native window can be made; no handle, no size, no input.

#include "render/window/WindowBase.h"

namespace Zirk {

class NullWindow final : public WindowBase {
public:
    glm::ivec2 size() override;
    bool quitRequested() override;
    glm::ivec2 mouseDownPosition() override;
    glm::ivec2 mousePosition() override;
    std::int32_t mouseButtonsHeld() override;
    std::int32_t takeMouseButtonsPressed() override;
    std::int32_t takeMouseButtonsReleased() override;
};

}  // namespace Zirk
