#pragma once
// Zirk::NotNull: a pointer-like value (smart pointer, COM pointer, raw pointer or handle) that is never
// null once the NotNull exists. A null throws "null ptr of type " + the type of a pointer to P.

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/TypeName.h"

#include <utility>

namespace Zirk {

template <class P>
class NotNull {
public:
    // Takes the pointer over (a movable source is left empty).
    NotNull(P pointer) : pointer_(check(std::move(pointer))) {}  // NOLINT: implicit from its pointer type
    NotNull(const NotNull&) = default;
    NotNull& operator=(const NotNull&) = default;
    // Owning pointers (std::unique_ptr) move; the source is not to be used afterwards.
    NotNull(NotNull&&) = default;
    NotNull& operator=(NotNull&&) = default;

    // Returns `pointer` when it is set, else throws.
    static P check(P pointer) {
        if (!pointer) makeErrorStream("null ptr of type ") << typeName<P*>();
        return pointer;
    }

    const P& get() const { return pointer_; }
    auto operator->() const { return &*pointer_; }
    decltype(auto) operator*() const { return *pointer_; }
    operator const P&() const { return pointer_; }  // NOLINT

private:
    P pointer_;
};

}  // namespace Zirk
