/*
 * Draws entity trees with the Direct3D 11 back end and builds the immutable GPU buffers of meshes.
 * Entity_D3D::draw combines its transform with the parent's and uploads per-entity constants to
 * its own buffer. It then binds shader, blend state and texture, lets its Mesh_D3D issue the
 * indexed draw, and recurses into its children. Each texture, mesh and child is checked to belong
 * to the same back end before its Direct3D objects are used.
 */
#include "render/d3d11/Entity_D3D.h"

#include "render/d3d11/Backend_D3D.h"
#include "render/d3d11/Texture_D3D.h"
#include "RuntimeCommon/ErrorStream.h"

#include <glm/matrix.hpp>

#include <cstdint>
#include <limits>

namespace Zirk {

namespace {

constexpr win32::UINT kAllSamples = 0xffffffffu;
// Each step through vertex buffer slot 0 covers one Vertex, matching the buffer that Mesh_D3D
// fills from a std::vector<Vertex>.
constexpr win32::UINT kVertexStride = sizeof(Vertex);

// Entity colour blended over the target with its alpha; the target's alpha keeps the larger of the two.
win32::D3D11_BLEND_DESC alphaBlendDesc() {
    win32::D3D11_BLEND_DESC desc{};
    desc.AlphaToCoverageEnable = 0;
    desc.IndependentBlendEnable = 0;
    auto& rt = desc.RenderTarget[0];
    rt.BlendEnable = 1;
    // Colour becomes src*srcAlpha + dst*(1-srcAlpha). For a source alpha of 0.25 that is a quarter
    // source and three quarters target; with a target alpha of 0.8 the stored alpha is max(0.25,
    // 0.8) = 0.8.
    rt.SrcBlend = win32::D3D11_BLEND_SRC_ALPHA;
    rt.DestBlend = win32::D3D11_BLEND_INV_SRC_ALPHA;
    rt.BlendOp = win32::D3D11_BLEND_OP_ADD;
    rt.SrcBlendAlpha = win32::D3D11_BLEND_ONE;
    rt.DestBlendAlpha = win32::D3D11_BLEND_ONE;
    rt.BlendOpAlpha = win32::D3D11_BLEND_OP_MAX;
    rt.RenderTargetWriteMask = win32::D3D11_COLOR_WRITE_ENABLE_ALL;
    return desc;
}

// The byte width of `count` elements of `size` bytes; a size a buffer cannot have fails like CreateBuffer does.
win32::UINT byteWidth(std::size_t count, std::size_t size) {
    // The test divides instead of multiplying so that it cannot overflow itself. With size 4 the
    // limit is 1,073,741,823 elements; one more throws. size must not be 0.
    if (count > std::numeric_limits<win32::UINT>::max() / size) throwIfFailed(win32::E_INVALIDARG, "CreateBuffer");
    return static_cast<win32::UINT>(count * size);
}

win32::ComRef<win32::ID3D11Buffer> makeImmutableBuffer(win32::ID3D11Device* device, win32::UINT bytes,
                                                       win32::UINT bind, const void* data) {
    // Immutable buffers get their contents only at creation, so data is required here and the
    // buffer is never updated afterwards.
    const win32::D3D11_BUFFER_DESC desc{bytes, win32::D3D11_USAGE_IMMUTABLE, bind, 0, 0, 0};
    const win32::D3D11_SUBRESOURCE_DATA init{data, 0, 0};
    win32::ComRef<win32::ID3D11Buffer> buffer;
    throwIfFailed(device->CreateBuffer(&desc, &init, buffer.ReleaseAndGetAddressOf()), "CreateBuffer");
    return buffer;
}

// The entity's texture and mesh are set without checks; drawing reads their Direct3D objects, so anything that
// is not this back end's own is refused here rather than cast blindly.
const Texture_D3D* ownTexture(const IEntity& entity) {
    // An entity without a texture binds none; a texture of another kind or another back end
    // throws.
    if (!entity.texture()) return nullptr;
    const auto* texture = dynamic_cast<const Texture_D3D*>(entity.texture().get());
    if (!texture || !texture->sameBackend(entity))
        makeErrorStream("Entity texture is not a texture of its Direct3D 11 back end");
    return texture;
}

Mesh_D3D& ownMesh(const IEntity& entity) {
    auto* mesh = dynamic_cast<Mesh_D3D*>(entity.mesh().get());
    if (!mesh || !mesh->sameBackend(entity)) makeErrorStream("Entity mesh is not a mesh of its Direct3D 11 back end");
    return *mesh;
}

Entity_D3D& ownChild(const IEntity& parent, IEntity& child) {
    auto* entity = dynamic_cast<Entity_D3D*>(&child);
    if (!entity || !entity->sameBackend(parent))
        makeErrorStream("Entity child is not an entity of its Direct3D 11 back end");
    return *entity;
}

}  // namespace

Entity_D3D::Entity_D3D(const std::shared_ptr<Backend_D3D>& owner) : IEntity(owner), Base_D3D(*owner) {
    // The buffer uses default usage with no initial data; UpdateSubresource writes it in full
    // before every draw of the entity.
    const win32::D3D11_BUFFER_DESC desc{sizeof(EntityConstantsBuffer), win32::D3D11_USAGE_DEFAULT,
                                        win32::D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    throwIfFailed(d3dDevice->CreateBuffer(&desc, nullptr, constantBuffer_.ReleaseAndGetAddressOf()), "CreateBuffer");
}

Entity_D3D::~Entity_D3D() { constantBuffer_.Reset(); }

EntityConstantsBuffer Entity_D3D::constantsFor(const glm::mat4& model, const glm::mat4& viewProjection,
                                               const glm::vec4& color) {
    // glm keeps columns; the shaders read rows.
    return EntityConstantsBuffer{glm::transpose(viewProjection), glm::transpose(model), color};
}

void Entity_D3D::draw(const glm::mat4& parentModel, const glm::mat4& parentViewProjection) {
    const glm::mat4& own = transform().model;
    // Both products carry this entity's transform down the tree. The pass starts each root with
    // identity and the camera's matrix, and each child receives the values computed here.
    const glm::mat4 model = parentModel * own;
    const glm::mat4 viewProjection = parentViewProjection * own;

    // kChildrenOnly skips this draw but still walks the children below. Any value other than these
    // two draws nothing and skips the children too.
    if (visibility() == kVisible && mesh()) {
        // Checked before anything is bound, so a refused entity changes no state.
        Mesh_D3D& ownedMesh = ownMesh(*this);
        const Texture_D3D* texture = ownTexture(*this);
        Backend_D3D& owner = d3dBackendOf(*this);

        const EntityConstantsBuffer constants = constantsFor(model, viewProjection, color());
        d3dContext->UpdateSubresource(constantBuffer_.Get(), 0, nullptr, &constants, 0, 0);
        win32::ID3D11Buffer* const buffers[] = {constantBuffer_.Get()};
        d3dContext->VSSetConstantBuffers(0, 1, buffers);

        owner.selectShader(shader());

        if (blendMode() == kBlendOpaque) {
            // A null state binds the context's default blend, which writes the colour without
            // blending.
            d3dContext->OMSetBlendState(nullptr, nullptr, kAllSamples);
        } else if (blendMode() == kBlendAlpha) {
            // The state is made once and kept on the back end, so later alpha-blended entities of
            // that back end reuse it.
            if (!owner.alphaBlendState) {
                const auto desc = alphaBlendDesc();
                throwIfFailed(d3dDevice->CreateBlendState(&desc, owner.alphaBlendState.ReleaseAndGetAddressOf()),
                              "CreateBlendState");
            }
            d3dContext->OMSetBlendState(owner.alphaBlendState.Get(), nullptr, kAllSamples);
        }
        // Any other mode draws with the blend state already bound.

        if (texture) {
            // Both go to slot 0 of the pixel stage. An entity without a texture leaves whatever
            // that slot already held.
            win32::ID3D11ShaderResourceView* const views[] = {texture->shaderResourceView()};
            d3dContext->PSSetShaderResources(0, 1, views);
            win32::ID3D11SamplerState* const samplers[] = {texture->samplerState()};
            d3dContext->PSSetSamplers(0, 1, samplers);
        }

        ownedMesh.draw();
    }

    if (visibility() == kVisible || visibility() == kChildrenOnly) {
        // A child of another back end throws only when it is reached, after this entity and its
        // earlier siblings have drawn.
        for (const auto& child : children()) ownChild(*this, *child).draw(model, viewProjection);
    }
}

Mesh_D3D::Mesh_D3D(const std::shared_ptr<Backend_D3D>& owner, std::vector<Vertex> vertices,
                   std::vector<std::uint32_t> indices)
    : IMesh(owner), Base_D3D(*owner) {
    // The index count is a UINT of DrawIndexed.
    const win32::UINT indexBytes = byteWidth(indices.size(), sizeof(std::uint32_t));
    // byteWidth has already thrown for more indices than a UINT can count in 4-byte units, so this
    // cast keeps the full count.
    indexCount_ = static_cast<std::uint32_t>(indices.size());
    // A mesh without indices draws nothing, so it needs no buffers.
    if (indices.empty()) return;
    vertexBuffer_ = makeImmutableBuffer(d3dDevice, byteWidth(vertices.size(), sizeof(Vertex)),
                                        win32::D3D11_BIND_VERTEX_BUFFER, vertices.data());
    indexBuffer_ = makeImmutableBuffer(d3dDevice, indexBytes, win32::D3D11_BIND_INDEX_BUFFER, indices.data());
}

Mesh_D3D::~Mesh_D3D() = default;

void Mesh_D3D::draw() {
    // This matches the constructor's early return: an empty mesh has no buffers to bind.
    if (indexCount_ == 0) return;
    win32::ID3D11Buffer* const buffers[] = {vertexBuffer_.Get()};
    const win32::UINT strides[] = {kVertexStride};
    const win32::UINT offsets[] = {0};
    d3dContext->IASetVertexBuffers(0, 1, buffers, strides, offsets);
    d3dContext->IASetIndexBuffer(indexBuffer_.Get(), win32::DXGI_FORMAT_R32_UINT, 0);
    d3dContext->IASetPrimitiveTopology(win32::D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // The draw uses all indices from the start, with no offset added to the vertex numbers.
    d3dContext->DrawIndexed(indexCount_, 0, 0);
}

}  // namespace Zirk
