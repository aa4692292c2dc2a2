// Helpers shared by the value classes of the ulum module: text forms, identity hashing and buffers over
// the value an object holds.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <typeinfo>

#include "api/ZirkTypes.h"

namespace ZirkPython {

// Writes "<", the class name, ": ", whatever writeValues puts on the stream, and ">".
template <typename WriteValues>
std::ostream& writeTextForm(std::ostream& out, const char* className, WriteValues&& writeValues) {
    out << '<' << className << ": ";
    writeValues(out);
    return out << '>';
}

// What the value's output operator writes on a stream at its default settings: decimal integers, floats in
// general notation with at most six significant digits, booleans as 1 or 0.
template <typename Value>
std::string textOf(const Value& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The binding library sets __hash__ to None on a class that defines __eq__; ours stay hashable by identity.
template <typename Class>
void keepIdentityHash(Class& cls) {
    cls.attr("__hash__") = pybind11::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__hash__");
}

// cls.__new__(cls) alone makes an object whose constructor never ran. The binding library gives such an
// object its value on first use, from the class's allocator, and leaves that memory as it finds it, so a
// record would show leftover heap bytes and a std::string would be used unconstructed (a crash when it is
// assigned). The module therefore gives every class an allocator that makes a default value: this one for
// a class whose value is not plain data, called where the class is registered; the module entry gives the
// remaining classes, all plain records, one that zero-fills. Such a value is never destroyed or freed by
// the binding library; the object's constructor, when it runs, makes a value of its own.
template <typename Value>
void* defaultConstructedValue(std::size_t size) {
    if (size < sizeof(Value)) throw std::bad_alloc();
    return new (::operator new(size)) Value();
}
template <typename Class>
void defaultValueBeforeConstruction(Class&) {
    using Value = typename Class::type;
    pybind11::detail::get_type_info(typeid(Value))->operator_new = &defaultConstructedValue<Value>;
}

namespace support {

// Serves buffer requests itself rather than through the library's slot: that one allocates a description
// per request and frees it on release, which Python 2.7's memoryview frees twice when it copies a view
// (tobytes). Shape, strides and format here are constant per class, so nothing is allocated or released.
// An object made without its constructor (cls.__new__(cls)) holds no value; the request fails then.
template <typename Value, typename Element>
int getHeldValueBuffer(PyObject* object, Py_buffer* view, int flags) {
    static Py_ssize_t shape[1] = {static_cast<Py_ssize_t>(sizeof(Value) / sizeof(Element))};
    static Py_ssize_t strides[1] = {static_cast<Py_ssize_t>(sizeof(Element))};
    static const std::string format = pybind11::format_descriptor<Element>::format();
    if (view == nullptr) {
        PyErr_SetString(PyExc_BufferError, "no view to fill");
        return -1;
    }
    void* value = nullptr;
    try {
        const auto* type = pybind11::detail::get_type_info(typeid(Value));
        auto holder = reinterpret_cast<pybind11::detail::instance*>(object)->get_value_and_holder(type);
        if (holder.holder_constructed()) value = holder.value_ptr();
    } catch (...) {
        value = nullptr;
    }
    if (value == nullptr) {
        view->obj = nullptr;
        PyErr_Format(PyExc_BufferError, "%s object holds no value: its constructor was never called",
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    std::memset(view, 0, sizeof(Py_buffer));
    view->buf = value;
    view->obj = object;
    Py_INCREF(object);
    view->len = static_cast<Py_ssize_t>(sizeof(Value));
    view->itemsize = static_cast<Py_ssize_t>(sizeof(Element));
    view->readonly = 0;
    view->ndim = 1;
    if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT) view->format = const_cast<char*>(format.c_str());
    if ((flags & PyBUF_ND) == PyBUF_ND) view->shape = shape;
    if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) view->strides = strides;
    return 0;
}

}  // namespace support

// Exposes the value an object holds as a writable one-dimensional buffer of Element, viewed in place (the
// value must consist of Element items only). The class must be made with pybind11::buffer_protocol().
template <typename Element, typename Class>
void defineValueBuffer(Class& cls) {
    using Value = typename Class::type;
    static_assert(sizeof(Value) % sizeof(Element) == 0, "the value must be an array of Element");
    PyBufferProcs* procs = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_buffer;
    procs->bf_getbuffer = &support::getHeldValueBuffer<Value, Element>;
    procs->bf_releasebuffer = nullptr;
}

// Whether a submission may read the texture head an eye's texInfo names: true for null, and for the head of
// a live texture object whose record is of the kind the head's graphicsAPI now names. A head made by
// CompositorTexture's own constructor, or one whose graphicsAPI was changed to another kind, is refused.
bool submittableTexture(const Zirk_CompositorTexture* head);

// Why the texture record a submittable head begins may not be submitted: its untyped pointer field points
// into memory of the module (a module object's record, or memory a capsule of the module guards), which the
// C interface would use as a graphics object. Empty when it may; a pointer from outside the module (a plain
// capsule) is the caller's to vouch for.
std::string modulePointerFault(const Zirk_CompositorTexture* head);

struct KeptSource;

// The guard for a pointer to the native value of an object of one of the module's plain value classes (its
// whole value, read-only for an enum member); false for any other object, whose memory holds pointers or
// owned resources that no view may reach.
bool plainValueGuard(pybind11::handle object, KeptSource& guard);

}  // namespace ZirkPython
