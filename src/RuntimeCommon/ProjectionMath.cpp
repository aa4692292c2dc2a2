/*
 * Builds an off-axis perspective matrix from frustum tangents, and turns a screen point with a
 * view distance back into a world point using glm's -1..1 depth convention.
 */
#include "RuntimeCommon/ProjectionMath.h"

#include <glm/gtc/matrix_transform.hpp>

namespace {
constexpr float kUnprojectNear = 0.01f;
constexpr float kUnprojectFar = 100.0f;
}  // namespace

glm::mat4 offAxisProjection(const FrustumTangents& t, float n, float f, bool leftHanded) {
    const float s = leftHanded ? 1.0f : -1.0f;
    glm::mat4 p(0.0f);  // glm is column-major: p[column][row]
    // For symmetric tangents -1 and 1 this is 2n/2n = 1, and the column-2 x term below is 0.
    p[0][0] = 2 * n / (n * t.right - n * t.left);
    p[1][1] = 2 * n / (n * t.top - n * t.bottom);
    p[2][0] = -s * (n * t.right + n * t.left) / (n * t.right - n * t.left);
    p[2][1] = -s * (n * t.bottom + n * t.top) / (n * t.top - n * t.bottom);
    p[2][2] = s * (n + f) / (f - n);
    p[3][2] = -2 * f * n / (f - n);
    p[2][3] = s;
    return p;
}

glm::vec3 unprojectWithDepth(const glm::mat4& projection, const glm::mat4& view, const glm::vec3& fallback,
                             const glm::vec3& point) {
    const float depth = point.z;
    if (depth == 0.0f) return fallback;
    // Window depth of a 0.01..100 frustum: 0.01 gives 0, 100 gives 1, and 1 gives 0.99 * 100 /
    // 99.99 ≈ 0.990.
    const float windowZ = (depth - kUnprojectNear) * kUnprojectFar / ((kUnprojectFar - kUnprojectNear) * depth);
    return glm::unProjectNO(glm::vec3(point.x, point.y, windowZ), view, projection, glm::vec4(-1, -1, 2, 2));
}
