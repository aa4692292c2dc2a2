#pragma once
// Projection helpers on glm types: the off-axis perspective matrix built from per-eye frustum tangents, and
// the unprojection of a point given with a view depth.

#include <glm/glm.hpp>

// Tangents of a frustum's side planes at distance 1; left and bottom are normally negative.
struct FrustumTangents {
    float left;
    float right;
    float top;
    float bottom;
};

// Perspective matrix for the frustum, depth mapped to -1..1 (near to -1). Left-handed looks down +z.
// The near distance stays multiplied into the x and y terms, so a near of 0 gives NaN there.
glm::mat4 offAxisProjection(const FrustumTangents& tangents, float nearZ, float farZ, bool leftHanded);

// The world point seen at normalised device x, y with the given view distance (0.01 to 100 map to window
// depths 0 to 1); a depth of exactly 0 gives `fallback` unchanged.
glm::vec3 unprojectWithDepth(const glm::mat4& projection, const glm::mat4& view, const glm::vec3& fallback,
                             const glm::vec3& point);
