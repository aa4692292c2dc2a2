#pragma once
// Owner of one COM reference, shaped like UniqueHandle: it releases what it holds when reset or
// destroyed, and a copy adds a reference of its own. Used by the stand-ins and by the code calling them.

#include "platform/d3d11/ComBase.h"

#include <utility>

namespace win32 {

template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(std::nullptr_t) {}
    // Adds a reference to `object` (use Attach to take over one already counted).
    explicit ComRef(T* object) : object_(object) {
        if (object_) object_->AddRef();
    }
    ComRef(const ComRef& other) : ComRef(other.object_) {}
    ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComRef& operator=(const ComRef& other) {
        // Reference the new object before releasing the old one, so that assigning the same object is safe.
        if (other.object_) other.object_->AddRef();
        Attach(other.object_);
        return *this;
    }
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) Attach(std::exchange(other.object_, nullptr));
        return *this;
    }
    ~ComRef() { Reset(); }

    // Takes over a reference the caller already counted; the old object is released.
    void Attach(T* object) {
        T* old = std::exchange(object_, object);
        if (old) old->Release();
    }
    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(object_, nullptr); }
    void Reset() { Attach(nullptr); }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // For calls that hand out a new reference: releases what is held and answers the slot to fill.
    T** ReleaseAndGetAddressOf() {
        Reset();
        return &object_;
    }
    // QueryInterface for U into a new owner (null on failure, with the HRESULT in *result when given).
    template <class U>
    ComRef<U> As(HRESULT* result = nullptr) const {
        ComRef<U> out;
        HRESULT hr = object_ ? object_->QueryInterface(iidOf<U>(), reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()))
                             : E_POINTER;
        if (result) *result = hr;
        return out;
    }

private:
    T* object_ = nullptr;
};

template <class T, class U>
bool operator==(const ComRef<T>& a, const ComRef<U>& b) {
    return a.Get() == b.Get();
}

}  // namespace win32
