/*
 * Builds the full-view rectangle. Each device corner is unprojected through the camera at depth 1
 * and paired with its texture corner, and the back end receives the four vertices together with
 * the indices of two triangles.
 */
#include "render/QuadMesh.h"

#include "render/ICamera.h"
#include "render/IMesh.h"
#include "render/IRenderingBackend.h"
#include "render/Vertex.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Zirk {

std::shared_ptr<IMesh> createQuadMesh(IRenderingBackend& backend, const ICamera& camera, const glm::vec4& bounds) {
    const float left = bounds.x, top = bounds.y, right = bounds.z, bottom = bounds.w;
    struct Corner {
        glm::vec2 device;
        glm::vec2 tex;
    };
    const std::array<Corner, 4> corners = {{
        {{-1.0f, -1.0f}, {left, bottom}},
        {{-1.0f, 1.0f}, {left, top}},
        {{1.0f, 1.0f}, {right, top}},
        {{1.0f, -1.0f}, {right, bottom}},
    }};
    std::vector<Vertex> vertices;
    vertices.reserve(corners.size());
    for (const Corner& corner : corners)
        vertices.push_back(Vertex{camera.unproject(glm::vec3(corner.device, 1.0f)), corner.tex, corner.tex,
                                  corner.tex, 1.0f});
    // The two triangles share the diagonal from corner 0 to corner 2, which together covers the
    // whole rectangle.
    return backend.createMesh(std::move(vertices), {0, 1, 2, 2, 3, 0});
}

}  // namespace Zirk
