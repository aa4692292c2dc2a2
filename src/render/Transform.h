#pragma once
// Zirk::Transform: where an entity sits. Its fields are public; the owner changes them and then calls
// updateModelMatrix.

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace Zirk {

class Transform {
public:
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::vec3 eulerAngles{0.0f, 0.0f, 0.0f};  // radians about x, y and z
    glm::vec3 scale{1.0f, 1.0f, 1.0f};
    glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::mat4 model{1.0f};
    bool useOrientation = false;  // rotate by orientation instead of eulerAngles

    Transform() { updateModelMatrix(); }

    // model = translation x rotation x scaling, the rotation being Rx x Ry x Rz of eulerAngles, or that of
    // orientation when useOrientation is set.
    void updateModelMatrix();
};

}  // namespace Zirk
