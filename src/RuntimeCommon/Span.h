#pragma once
// Span: a non-owning view of a run of characters or bytes. A Span of count 0 has a null data pointer; a
// non-zero count with a null pointer throws "null ptr of type " + the type of a const pointer to const T.

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/TypeName.h"

#include <cstdint>
#include <string>

template <class T>
class Span {
public:
    Span() = default;
    Span(const T* data, std::uint64_t count) : data_(count == 0 ? nullptr : data), count_(count) {
        if (count_ != 0 && data_ == nullptr) makeErrorStream("null ptr of type ") << typeName<const T* const*>();
    }
    template <class C = T, std::enable_if_t<std::is_same_v<C, char>, int> = 0>
    Span(const std::string& text) : Span(text.data(), text.size()) {}  // NOLINT: a string is a run of chars

    // The same bytes, seen as elements of another one-byte type.
    template <class U>
    Span<U> as() const {
        static_assert(sizeof(U) == 1 && sizeof(T) == 1, "only byte-sized views");
        return Span<U>(reinterpret_cast<const U*>(data_), count_);
    }

    const T* data() const { return data_; }
    std::uint64_t count() const { return count_; }
    std::uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + count_; }

private:
    const T* data_ = nullptr;
    std::uint64_t count_ = 0;
};
