#pragma once
// The one vertex format of every mesh (also the layout of the vertex buffers on the GPU) and the constants
// every vertex shader receives per entity.

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cstddef>

namespace Zirk {

// Three texture coordinate pairs, one per colour channel, so a shader can shift the channels apart; a plain
// quad carries the same pair three times. Meshes are indexed triangle lists with 32-bit indices.
struct Vertex {
    glm::vec3 pos;
    glm::vec2 texR;
    glm::vec2 texG;
    glm::vec2 texB;
    float alpha;
};

static_assert(sizeof(Vertex) == 40, "vertex buffers are tightly packed");
static_assert(offsetof(Vertex, pos) == 0 && offsetof(Vertex, texR) == 12 && offsetof(Vertex, texG) == 20 &&
              offsetof(Vertex, texB) == 28 && offsetof(Vertex, alpha) == 36);

struct EntityConstantsBuffer {
    glm::mat4 mvp;    // projection x view x model
    glm::mat4 model;
    glm::vec4 color;
};

static_assert(sizeof(EntityConstantsBuffer) == 144);
static_assert(offsetof(EntityConstantsBuffer, mvp) == 0 && offsetof(EntityConstantsBuffer, model) == 64 &&
              offsetof(EntityConstantsBuffer, color) == 128);

}  // namespace Zirk
