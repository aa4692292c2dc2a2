#include "render/d3d11/Entity_D3D.h"

#include "render/d3d11/Backend_D3D.h"

#include <stdexcept>

namespace Zirk {

Entity_D3D::Entity_D3D(const std::shared_ptr<Backend_D3D>& owner) : IEntity(owner), Base_D3D(*owner) {
    throw std::logic_error("Entity_D3D: not built yet");
}
Entity_D3D::~Entity_D3D() = default;
void Entity_D3D::draw(const glm::mat4&, const glm::mat4&) { throw std::logic_error("Entity_D3D: not built yet"); }
EntityConstantsBuffer Entity_D3D::constantsFor(const glm::mat4&, const glm::mat4&, const glm::vec4&) {
    throw std::logic_error("Entity_D3D: not built yet");
}

Mesh_D3D::Mesh_D3D(const std::shared_ptr<Backend_D3D>& owner, std::vector<Vertex>, std::vector<std::uint32_t>)
    : IMesh(owner), Base_D3D(*owner) {
    throw std::logic_error("Mesh_D3D: not built yet");
}
Mesh_D3D::~Mesh_D3D() = default;
void Mesh_D3D::draw() { throw std::logic_error("Mesh_D3D: not built yet"); }

}  // namespace Zirk
