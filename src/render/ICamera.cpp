/*
 * Sets up a perspective camera. The constructor fills default lens and pose values, builds the
 * view from orientation, position, target and up, and builds the projection from field of view,
 * aspect and the two planes unless a projection is given. unproject maps a point back through the
 * stored matrices.
 */
#include "render/ICamera.h"

#include "render/IRenderingBackend.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/ProjectionMath.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/trigonometric.hpp>

#include <cmath>
#include <cstdint>

namespace Zirk {
namespace {

// No viewport gives aspect 1; otherwise width over height of an (x, y, z, w) rectangle with z and
// w as the far corner, e.g. (0, 0, 1920, 1080) gives about 1.78.
float viewportAspect(const Util::Optional<glm::ivec4>& viewport) {
    if (!viewport) return 1.0f;
    // 64-bit differences: any two 32-bit edges subtract without overflow.
    const std::int64_t width = std::int64_t{viewport->z} - viewport->x;
    const std::int64_t height = std::int64_t{viewport->w} - viewport->y;
    return static_cast<float>(width) / static_cast<float>(height);
}

}  // namespace

ICamera::ICamera(std::shared_ptr<IRenderingBackend> owner, Util::Optional<glm::ivec4> viewportRect,
                 const glm::mat4* givenProjection)
    : backend(std::move(owner)),
      fieldOfView(glm::radians(95.0f)),
      aspect(viewportAspect(viewportRect)),
      nearPlane(0.01f),
      farPlane(100.0f),
      position(0.0f, 0.0f, 0.0f),
      target(0.0f, 0.0f, 1.0f),
      up(0.0f, 1.0f, 0.0f),
      projection(givenProjection ? *givenProjection : glm::mat4(1.0f)),
      view(1.0f),
      orientation(1.0f, 0.0f, 0.0f, 0.0f),
      viewport(std::move(viewportRect)) {
    updateView();
    // A given projection is kept as it is, so the default field of view and aspect do not shape
    // it.
    if (!givenProjection) updateProjection();
}

void ICamera::updateProjection() {
    // Bad values only warn; the matrix is still built from them.
    if (fieldOfView <= 0 || aspect <= 0 || nearPlane <= 0 || farPlane <= 0)
        LogLine(LogSeverity::Warning, "Bad projection: ")
            << fieldOfView << ' ' << aspect << ' ' << nearPlane << ' ' << farPlane;
    // Written out rather than glm's perspective helper, which asserts on a zero aspect.
    const float t = std::tan(fieldOfView / 2);
    projection = glm::mat4(0.0f);
    projection[0][0] = 1 / (aspect * t);
    projection[1][1] = 1 / t;
    // Depth maps to -1 at the near plane and +1 at the far plane: with near 0.01 and far 100, a
    // point at z = 0.01 gives clip z / w = -1.
    projection[2][2] = (farPlane + nearPlane) / (farPlane - nearPlane);
    projection[2][3] = 1;
    projection[3][2] = -2 * farPlane * nearPlane / (farPlane - nearPlane);
}

// The look-at transform is applied first and the orientation's rotation after it; the orientation
// starts as identity.
void ICamera::updateView() { view = glm::mat4_cast(orientation) * glm::lookAtLH(position, target, up); }

glm::vec3 ICamera::unproject(const glm::vec3& point) const {
    return unprojectWithDepth(projection, view, position, point);
}

}  // namespace Zirk
