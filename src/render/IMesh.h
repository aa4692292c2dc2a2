#pragma once
// Zirk::IMesh: an indexed triangle list on the GPU. Drawing is done by the back ends' passes, which know
// their own mesh classes.

#include "render/IBase.h"

namespace Zirk {

class IMesh : public IBase {
public:
    virtual ~IMesh() = default;

protected:
    explicit IMesh(std::shared_ptr<IRenderingBackend> owner) : IBase(std::move(owner)) {}
};

}  // namespace Zirk
