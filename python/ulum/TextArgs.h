// Text arguments: the same conversion in every interpreter build. A str is taken as its UTF-8 encoding,
// bytes byte for byte; nothing else (not even a bytearray, which the binding library's own string
// conversion takes in some of its versions).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace ZirkPython {

// A text assigned to a record's text field.
struct AssignedText {
    std::string bytes;
};

// A text argument that may also be None (a null C string).
struct OptionalText {
    bool none = true;
    std::string bytes;

    const char* c_str() const { return none ? nullptr : bytes.c_str(); }
};

}  // namespace ZirkPython

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ZirkPython::AssignedText> {
    PYBIND11_TYPE_CASTER(ZirkPython::AssignedText, _(PYBIND11_STRING_NAME));

    bool load(handle source, bool) {
        if (PyUnicode_Check(source.ptr())) {
            auto encoded = reinterpret_steal<object>(PyUnicode_AsUTF8String(source.ptr()));
            if (!encoded) {  // a lone surrogate has no UTF-8 encoding
                PyErr_Clear();
                return false;
            }
            return take(encoded.ptr());
        }
        return PYBIND11_BYTES_CHECK(source.ptr()) && take(source.ptr());
    }

    static handle cast(const ZirkPython::AssignedText& text, return_value_policy, handle) {
        return PyUnicode_DecodeUTF8(text.bytes.data(), static_cast<ssize_t>(text.bytes.size()), nullptr);
    }

private:
    bool take(PyObject* bytes) {
        char* data = nullptr;
        ssize_t size = 0;
        if (PYBIND11_BYTES_AS_STRING_AND_SIZE(bytes, &data, &size) != 0) {
            PyErr_Clear();
            return false;
        }
        value.bytes.assign(data, static_cast<std::size_t>(size));
        return true;
    }
};

template <>
struct type_caster<ZirkPython::OptionalText> {
    PYBIND11_TYPE_CASTER(ZirkPython::OptionalText, _(PYBIND11_STRING_NAME));

    bool load(handle source, bool convert) {
        value = ZirkPython::OptionalText{};
        if (!source) return false;
        if (source.is_none()) return true;
        make_caster<ZirkPython::AssignedText> text;
        if (!text.load(source, convert)) return false;
        value.none = false;
        value.bytes = std::move(cast_op<ZirkPython::AssignedText&>(text).bytes);
        return true;
    }

    static handle cast(const ZirkPython::OptionalText& text, return_value_policy, handle) {
        if (text.none) return none().inc_ref();
        return PyUnicode_DecodeUTF8(text.bytes.data(), static_cast<ssize_t>(text.bytes.size()), nullptr);
    }
};

}  // namespace detail
}  // namespace pybind11
