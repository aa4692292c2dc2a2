/*
 * Builds model = T·R·S, so a point is scaled, then rotated, then moved. Each glm::rotate
 * multiplies on the right, so the Euler rotation applies z first, then y, then x.
 */
#include "render/Transform.h"

#include <glm/gtc/matrix_transform.hpp>

namespace Zirk {

void Transform::updateModelMatrix() {
    glm::mat4 m = glm::translate(glm::mat4(1.0f), position);
    if (useOrientation) {
        m = m * glm::mat4_cast(orientation);
    } else {
        m = glm::rotate(m, eulerAngles.x, glm::vec3(1.0f, 0.0f, 0.0f));
        m = glm::rotate(m, eulerAngles.y, glm::vec3(0.0f, 1.0f, 0.0f));
        m = glm::rotate(m, eulerAngles.z, glm::vec3(0.0f, 0.0f, 1.0f));
    }
    model = glm::scale(m, scale);
}

}  // namespace Zirk
