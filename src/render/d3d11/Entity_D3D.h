#pragma once
// The entity and mesh of the Direct3D 11 back end.

#include "render/IEntity.h"
#include "render/IMesh.h"
#include "render/Vertex.h"
#include "render/d3d11/D3DCommon.h"

#include <glm/mat4x4.hpp>

#include <cstdint>
#include <vector>

namespace Zirk {

class Entity_D3D : public IEntity, public Base_D3D {
public:
    // Makes the entity's 144-byte constant buffer. Throws "CreateBuffer: ...".
    explicit Entity_D3D(const std::shared_ptr<Backend_D3D>& owner);
    ~Entity_D3D() override;

    // Draws the entity (when visible and it has a mesh) and then its children, with model = parentModel x
    // this model and view-projection = parentViewProjection x this model. The texture and the mesh must be
    // objects of this back end; anything else is refused.
    void draw(const glm::mat4& parentModel, const glm::mat4& parentViewProjection);

    // The 144 bytes written for one draw: both matrices row by row (transposed from glm's columns), then
    // the colour.
    static EntityConstantsBuffer constantsFor(const glm::mat4& model, const glm::mat4& viewProjection,
                                              const glm::vec4& color);

private:
    win32::ComRef<win32::ID3D11Buffer> constantBuffer_;
};

class Mesh_D3D : public IMesh, public Base_D3D {
public:
    // Immutable vertex and index buffers; none when there is no index. Throws "CreateBuffer: ...".
    Mesh_D3D(const std::shared_ptr<Backend_D3D>& owner, std::vector<Vertex> vertices,
             std::vector<std::uint32_t> indices);
    ~Mesh_D3D() override;

    // Binds the buffers and draws the triangle list; nothing when there is no index.
    void draw();

    std::uint32_t indexCount() const { return indexCount_; }

private:
    win32::ComRef<win32::ID3D11Buffer> vertexBuffer_;
    win32::ComRef<win32::ID3D11Buffer> indexBuffer_;
    std::uint32_t indexCount_ = 0;
};

}  // namespace Zirk
