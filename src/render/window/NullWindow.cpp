/*
 * Answers every window query with zero or false: no size, no quit request, no pointer position and
 * no buttons held, pressed or released.
 */
#include "render/window/NullWindow.h"

namespace Zirk {

glm::ivec2 NullWindow::size() { return {0, 0}; }
bool NullWindow::quitRequested() { return false; }
glm::ivec2 NullWindow::mouseDownPosition() { return {0, 0}; }
glm::ivec2 NullWindow::mousePosition() { return {0, 0}; }
std::int32_t NullWindow::mouseButtonsHeld() { return 0; }
std::int32_t NullWindow::takeMouseButtonsPressed() { return 0; }
std::int32_t NullWindow::takeMouseButtonsReleased() { return 0; }

}  // namespace Zirk
