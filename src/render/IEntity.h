#pragma once
// Zirk::IEntity: a mesh drawn with a texture, a colour and one of the built-in shaders, placed by its
// transform; children are drawn relative to it. Each back end's pass draws its own entity class.

#include "render/IBase.h"
#include "render/RenderTypes.h"
#include "render/Transform.h"

#include <glm/vec4.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zirk {

class IMesh;
class ITexture;

class IEntity : public IBase {
public:
    // Drawn with its children; only its children; nothing (2 and above).
    static constexpr std::uint32_t kVisible = 0;
    static constexpr std::uint32_t kChildrenOnly = 1;
    // Opaque; blended with the source alpha (source alpha, one minus source alpha).
    static constexpr std::int32_t kBlendOpaque = 0;
    static constexpr std::int32_t kBlendAlpha = 1;

    // Detaches the children before releasing them.
    virtual ~IEntity();

    // No checks: a texture or mesh of another back end is not refused here.
    void setTexture(std::shared_ptr<ITexture> texture) { texture_ = std::move(texture); }
    void setMesh(std::shared_ptr<IMesh> mesh) { mesh_ = std::move(mesh); }
    void setShader(Shader shader) { shader_ = shader; }
    void setColor(const glm::vec4& color) { color_ = color; }
    void setName(std::string name) { name_ = std::move(name); }
    void setVisibility(std::uint32_t visibility) { visibility_ = visibility; }
    void setBlendMode(std::int32_t blendMode) { blendMode_ = blendMode; }
    // Appends a child and makes this entity its parent. Refuses an empty pointer ("Null entity"), an entity
    // that already has a parent ("Entity already has a parent") and this entity or one of its ancestors
    // ("Entity would contain itself"), so the entities always form trees.
    void addChild(std::shared_ptr<IEntity> child);

    Transform& transform() { return *transform_; }
    const Transform& transform() const { return *transform_; }
    const std::string& name() const { return name_; }
    const std::shared_ptr<ITexture>& texture() const { return texture_; }
    const glm::vec4& color() const { return color_; }
    Shader shader() const { return shader_; }
    const std::shared_ptr<IMesh>& mesh() const { return mesh_; }
    IEntity* parent() const { return parent_; }
    const std::vector<std::shared_ptr<IEntity>>& children() const { return children_; }
    std::uint32_t visibility() const { return visibility_; }
    std::int32_t blendMode() const { return blendMode_; }

protected:
    explicit IEntity(std::shared_ptr<IRenderingBackend> owner);

private:
    std::string name_;
    std::shared_ptr<ITexture> texture_;
    glm::vec4 color_{1.0f, 1.0f, 1.0f, 1.0f};
    Shader shader_ = Shader::PureTexture;
    std::shared_ptr<IMesh> mesh_;
    NotNull<std::unique_ptr<Transform>> transform_;
    IEntity* parent_ = nullptr;
    std::vector<std::shared_ptr<IEntity>> children_;
    std::uint32_t visibility_ = kVisible;
    std::int32_t blendMode_ = kBlendOpaque;
};

}  // namespace Zirk
