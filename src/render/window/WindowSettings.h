#pragma once
// Zirk::WindowSettings: the description of a window to create.

#include "RuntimeCommon/Optional.h"

#include <glm/vec2.hpp>

#include <string>

namespace Zirk {

struct WindowSettings {
    // The caption (UTF-8) and part of the window thread's name.
    std::string title;
    // The client area in pixels.
    glm::ivec2 size{1280, 800};
    // Screen position of the outer top-left corner; empty lets the system choose.
    Util::Optional<glm::ivec2> position;
    bool hidden = false;
};

}  // namespace Zirk
