/*
 * Holds a T or nothing on top of std::optional, but every read of the value checks first and
 * throws BadOptionalAccess when empty. That includes * and ->, which std::optional itself does not
 * check.
 */
#pragma once
// Util::Optional: a value or nothing; reading an empty one throws Util::BadOptionalAccess.

#include <exception>
#include <optional>
#include <utility>

namespace Util {

class BadOptionalAccess : public std::exception {
public:
    const char* what() const noexcept override { return message_; }

private:
    // A string literal, so the pointer what() returns stays valid after the exception is gone.
    const char* message_ = "Attempt to access value of a disengaged optional object";
};

template <class T>
class Optional {
public:
    Optional() = default;
    Optional(const T& value) : value_(value) {}  // NOLINT: implicit like std::optional
    Optional(T&& value) : value_(std::move(value)) {}  // NOLINT

    bool engaged() const { return value_.has_value(); }
    explicit operator bool() const { return engaged(); }

    T& value() {
        if (!value_) throw BadOptionalAccess();
        return *value_;
    }
    const T& value() const {
        if (!value_) throw BadOptionalAccess();
        return *value_;
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    // Destroys any held value first, then builds the new one in place and returns a reference to
    // it.
    template <class... Args>
    T& emplace(Args&&... args) {
        return value_.emplace(std::forward<Args>(args)...);
    }
    void reset() { value_.reset(); }

private:
    std::optional<T> value_;
};

}  // namespace Util
