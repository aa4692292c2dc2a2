#pragma once
// Zirk::IBase: the part of every renderer object that keeps its back end alive. Two objects belong to the
// same back end exactly when their back-end pointers are equal.

#include "RuntimeCommon/NotNull.h"

#include <memory>

namespace Zirk {

class IRenderingBackend;

class IBase {
public:
    const NotNull<std::shared_ptr<IRenderingBackend>> backend;

    bool sameBackend(const IBase& other) const { return backend.get() == other.backend.get(); }

protected:
    // An empty back-end pointer throws the NotNull error.
    explicit IBase(std::shared_ptr<IRenderingBackend> owner) : backend(std::move(owner)) {}
    IBase(const IBase&) = delete;
    IBase& operator=(const IBase&) = delete;
    ~IBase() = default;
};

}  // namespace Zirk
