#pragma once
// Zirk::ICamera: the view-projection and optional viewport of a render pass. Its fields are public: the
// owner changes them and then calls updateProjection or updateView. Made by a back end's createCamera.

#include "RuntimeCommon/NotNull.h"
#include "RuntimeCommon/Optional.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <memory>

namespace Zirk {

class IRenderingBackend;

class ICamera {
public:
    // First, like the IBase part of the other renderer objects.
    const NotNull<std::shared_ptr<IRenderingBackend>> backend;
    float fieldOfView;  // vertical, radians
    float aspect;       // width over height
    float nearPlane;
    float farPlane;
    glm::vec3 position;
    glm::vec3 target;  // the point looked at
    glm::vec3 up;
    glm::mat4 projection;
    glm::mat4 view;
    glm::quat orientation;
    // (left, top, right, bottom) in pixels of the target; empty for the whole target.
    Util::Optional<glm::ivec4> viewport;

    // The aspect comes from the viewport when there is one, else 1. A given projection is kept as it is;
    // without one the camera computes its own.
    ICamera(std::shared_ptr<IRenderingBackend> owner, Util::Optional<glm::ivec4> viewportRect,
            const glm::mat4* givenProjection);

    // Left-handed perspective with clip depth -1 to 1. Logs "Bad projection: " (and goes on) when a
    // parameter is 0 or less.
    void updateProjection();
    // rotation(orientation) x left-handed look-at of position, target and up.
    void updateView();
    // The world point at normalised device x, y and the view depth in z; position when the depth is 0.
    glm::vec3 unproject(const glm::vec3& point) const;
};

}  // namespace Zirk
