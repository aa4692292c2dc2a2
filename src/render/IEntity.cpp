/*
 * Keeps entities in trees: a parent owns its children through shared pointers, and each child
 * points back with a raw pointer that the parent clears when it is destroyed.
 */
#include "render/IEntity.h"

#include "render/IMesh.h"
#include "render/ITexture.h"
#include "RuntimeCommon/ErrorStream.h"

namespace Zirk {

IEntity::IEntity(std::shared_ptr<IRenderingBackend> owner)
    : IBase(std::move(owner)), transform_(std::make_unique<Transform>()) {}

IEntity::~IEntity() {
    for (const auto& child : children_) child->parent_ = nullptr;
    children_.clear();
}

void IEntity::addChild(std::shared_ptr<IEntity> child) {
    if (!child) makeErrorStream("Null entity");
    if (child->parent_) makeErrorStream("Entity already has a parent");
    // Walks from this entity up to the root; meeting the child on the way means it is this entity
    // or one of its ancestors.
    for (const IEntity* ancestor = this; ancestor; ancestor = ancestor->parent_)
        if (ancestor == child.get()) makeErrorStream("Entity would contain itself");
    children_.push_back(std::move(child));
    children_.back()->parent_ = this;
}

}  // namespace Zirk
