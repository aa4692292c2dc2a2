// The vector and quaternion classes. All arithmetic is single precision (32-bit integers for "Vec2i") and
// evaluated in the order written, so results match the C side bit for bit.
#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "Bindings.h"
#include "ClassSupport.h"
#include "ValueClasses.h"

namespace py = pybind11;

namespace {

// The components of each record, in record order.
template <typename Record>
struct Components;
template <>
struct Components<Zirk_Quaternion> {
    // Member pointers in record order. This order sets the text output, the order in which
    // equality checks components, and which component each arithmetic result is written to.
    static constexpr std::array<float Zirk_Quaternion::*, 4> all{
        {&Zirk_Quaternion::x, &Zirk_Quaternion::y, &Zirk_Quaternion::z, &Zirk_Quaternion::w}};
};
template <>
struct Components<Zirk_Vec3> {
    static constexpr std::array<float Zirk_Vec3::*, 3> all{{&Zirk_Vec3::x, &Zirk_Vec3::y, &Zirk_Vec3::z}};
};
template <>
struct Components<Zirk_Vec2> {
    static constexpr std::array<float Zirk_Vec2::*, 2> all{{&Zirk_Vec2::x, &Zirk_Vec2::y}};
};
template <>
struct Components<Zirk_Vec2i> {
    static constexpr std::array<int32_t Zirk_Vec2i::*, 2> all{{&Zirk_Vec2i::x, &Zirk_Vec2i::y}};
};

// The type of a record's first component: float for the three float records, int32_t for Vec2i. It
// picks the plus and minus overloads and decides whether scaling is bound.
template <typename Record>
using ComponentOf = std::remove_reference_t<decltype(std::declval<Record&>().*Components<Record>::all[0])>;

template <typename Record>
void writeComponents(std::ostream& out, const Record& value) {
    // The first component gets an empty prefix and each later one gets ", ", so Vec2{1.5, -2}
    // writes "1.5, -2" with no trailing separator.
    const char* separator = "";
    for (auto component : Components<Record>::all) {
        out << separator << value.*component;
        separator = ", ";
    }
}

// Floating-point equality, x first: a NaN equals nothing and 0.0 equals -0.0.
template <typename Record>
bool equal(const Record& a, const Record& b) {
    for (auto component : Components<Record>::all) {
        // Written as !(==) so that a NaN component ends the loop at once with false.
        if (!(a.*component == b.*component)) return false;
    }
    return true;
}

// Integer components wrap in two's complement instead of overflowing.
float plus(float a, float b) { return a + b; }
float minus(float a, float b) { return a - b; }
// The sum is taken in unsigned 32-bit arithmetic, which is defined modulo 2**32, then converted
// back: 2147483647 + 1 gives -2147483648.
int32_t plus(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
// Subtraction wraps the same way: -2147483648 - 1 gives 2147483647.
int32_t minus(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }

template <typename Record, typename Operation>
Record componentwise(const Record& a, const Record& b, Operation operation) {
    // The result is value-initialised, so it starts zeroed before each listed component is
    // overwritten in record order.
    Record result{};
    for (auto component : Components<Record>::all) result.*component = operation(a.*component, b.*component);
    return result;
}

template <typename Record>
Record scaled(const Record& value, float factor) {
    Record result{};
    // Each component is multiplied by the 32-bit factor. A Python float passed through __mul__ is
    // narrowed first, so Vec2{1, 2} * 0.5 gives Vec2{0.5, 1}.
    for (auto component : Components<Record>::all) result.*component = value.*component * factor;
    return result;
}

}  // namespace

// These define the operators declared in ValueClasses.h. They sit outside any namespace so that
// argument-dependent lookup reaches them from the other files.
std::ostream& operator<<(std::ostream& out, const Zirk_Quaternion& value) {
    return ZirkPython::writeTextForm(out, "Quaternion", [&](std::ostream& o) { writeComponents(o, value); });
}
std::ostream& operator<<(std::ostream& out, const Zirk_Vec3& value) {
    return ZirkPython::writeTextForm(out, "Vec3", [&](std::ostream& o) { writeComponents(o, value); });
}
std::ostream& operator<<(std::ostream& out, const Zirk_Vec2& value) {
    return ZirkPython::writeTextForm(out, "Vec2", [&](std::ostream& o) { writeComponents(o, value); });
}
std::ostream& operator<<(std::ostream& out, const Zirk_Vec2i& value) {
    return ZirkPython::writeTextForm(out, "Vec2i", [&](std::ostream& o) { writeComponents(o, value); });
}

namespace ZirkPython {

namespace {

Zirk_Quaternion product(const Zirk_Quaternion& a, const Zirk_Quaternion& b) {
    // Hamilton product a*b, with x, y and z as the vector part and w as the scalar part; the
    // parentheses fix the summation order. For example, i = (1, 0, 0, 0) times j = (0, 1, 0, 0)
    // leaves only a.x*b.y, in z, giving k = (0, 0, 1, 0).
    return {((a.x * b.w + a.w * b.x) + a.y * b.z) - a.z * b.y,  //
            ((a.y * b.w + a.w * b.y) + a.z * b.x) - a.x * b.z,  //
            ((a.z * b.w + a.w * b.z) + a.x * b.y) - a.y * b.x,  //
            ((a.w * b.w - a.x * b.x) - a.y * b.y) - a.z * b.z};
}

float squaredNorm(const Zirk_Quaternion& q) { return ((q.x * q.x + q.y * q.y) + q.z * q.z) + q.w * q.w; }

// No test for a zero norm: 1/0 is an infinity, and 0 times an infinity gives NaN components.
Zirk_Quaternion normalised(const Zirk_Quaternion& q) {
    // std::sqrt of a float uses the float overload, which keeps single precision. For q = (0, 0,
    // 0, 2) the squared norm is 4, s is 0.5 and the result is (0, 0, 0, 1).
    const float s = 1.0f / std::sqrt(squaredNorm(q));
    return {q.x * s, q.y * s, q.z * s, q.w * s};
}

Zirk_Quaternion inverse(const Zirk_Quaternion& q) {
    // The inverse is the conjugate divided by the squared norm. For q = (0, 0, 0, 2), s is 0.25
    // and the result is (0, 0, 0, 0.5). A zero quaternion gives NaN components, as in normalised.
    const float s = 1.0f / squaredNorm(q);
    return {-(q.x * s), -(q.y * s), -(q.z * s), q.w * s};
}

// Equality, sum, difference, scaling (float vectors only) and the text form, in that order.
template <typename Record>
void defineVectorMembers(py::class_<Record>& cls, const char* reprDoc) {
    // With py::is_operator, a right operand of another type makes the call return NotImplemented,
    // and Python falls back to its default comparison. Vec3() == 3 is then False rather than an
    // error.
    cls.def("__eq__", &equal<Record>, py::is_operator(), "Returns `True` if the two vectors are the same.")
        .def("__ne__", [](const Record& a, const Record& b) { return !equal(a, b); }, py::is_operator(),
             "Returns `True` if the two vectors are not the same.")
        .def("__add__",
             [](const Record& a, const Record& b) {
                 // The lambda's parameter type picks the float overload of plus or the wrapping
                 // int32_t one at compile time.
                 return componentwise(a, b, [](ComponentOf<Record> p, ComponentOf<Record> q) { return plus(p, q); });
             },
             py::is_operator(), "Returns the sum of two vectors.")
        .def("__sub__",
             [](const Record& a, const Record& b) {
                 return componentwise(a, b, [](ComponentOf<Record> p, ComponentOf<Record> q) { return minus(p, q); });
             },
             py::is_operator(), "Returns the difference of two vectors.");
    // Vec2i gets no __mul__ or __rmul__, so multiplying it by a number raises TypeError.
    if constexpr (std::is_same<ComponentOf<Record>, float>::value) {
        // __rmul__ receives the vector as its first argument, so the same function serves both 2.0
        // * v and v * 2.0.
        cls.def("__mul__", &scaled<Record>, py::is_operator(), "Returns the vector rescaled by a scalar factor.")
            .def("__rmul__", &scaled<Record>, py::is_operator(), "Returns the vector rescaled by a scalar factor.");
    }
    cls.def("__repr__", &textOf<Record>, reprDoc);
    keepIdentityHash(cls);
}

}  // namespace

void bindQuaternion(py::module_& m) {
    py::class_<Zirk_Quaternion> cls(m, "Quaternion", py::buffer_protocol(),
                                    "Struct representation on a quaternion\n\n"
                                    "A quaternion represents an orientation in 3D space.");
    // The defaults give (0, 0, 0, 1), the identity quaternion, with w passed last.
    cls.def(py::init([](float x, float y, float z, float w) { return Zirk_Quaternion{x, y, z, w}; }),
            py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f, py::arg("w") = 1.0f)
        .def_readwrite("x", &Zirk_Quaternion::x)
        .def_readwrite("y", &Zirk_Quaternion::y)
        .def_readwrite("z", &Zirk_Quaternion::z)
        .def_readwrite("w", &Zirk_Quaternion::w);
    defineValueBuffer<float>(cls);
    // Of the two __mul__ overloads, product is tried before scaled. So q * r multiplies two
    // quaternions, while q * 2 fails product and falls through to scaling.
    cls.def("__eq__", &equal<Zirk_Quaternion>, py::is_operator(),
            "Returns `True` if two quaternions are the same. Quaternions that differ by an overall factor are "
            "considred diffent.")
        .def("__ne__", [](const Zirk_Quaternion& a, const Zirk_Quaternion& b) { return !equal(a, b); },
             py::is_operator(), "Returns `True` if two quaternions are not the same. See `__eq__()`.")
        .def("__mul__", &product, py::is_operator(), "Returns the product of two quaternions.")
        .def("__mul__", &scaled<Zirk_Quaternion>, py::is_operator(), "Returns the quaternion rescaled by a scalar.")
        .def("__rmul__", &scaled<Zirk_Quaternion>, py::is_operator(), "Returns the quaternion rescaled by a scalar.")
        .def("__neg__", [](const Zirk_Quaternion& q) { return Zirk_Quaternion{-q.x, -q.y, -q.z, -q.w}; },
             py::is_operator(), "Returns the quaterniooon whose components are all negated.")
        .def("normalise", &normalised,
             "Returns the quaternion of a unit norm by appropriately rescaling the given quaternion.")
        .def("conjugate", [](const Zirk_Quaternion& q) { return Zirk_Quaternion{-q.x, -q.y, -q.z, q.w}; },
             "Returns the conjugated quaternion.")
        .def("invert", &inverse, "Returns the inverse of the given quaternion.")
        .def("__repr__", &textOf<Zirk_Quaternion>, "Reurns a string representation of the quaternion.");
    keepIdentityHash(cls);
}

void bindVec3(py::module_& m) {
    py::class_<Zirk_Vec3> cls(m, "Vec3", py::buffer_protocol(),
                              "Struct to represent a 3D-vector\n\n"
                              "A vector that represents a position in 3D space.");
    cls.def(py::init([](float x, float y, float z) { return Zirk_Vec3{x, y, z}; }), py::arg("x") = 0.0f,
            py::arg("y") = 0.0f, py::arg("z") = 0.0f)
        .def_readwrite("x", &Zirk_Vec3::x)
        .def_readwrite("y", &Zirk_Vec3::y)
        .def_readwrite("z", &Zirk_Vec3::z);
    defineValueBuffer<float>(cls);
    defineVectorMembers(cls, "Returns a string representation of the vector.");
}

void bindVec2(py::module_& m) {
    py::class_<Zirk_Vec2> cls(m, "Vec2", py::buffer_protocol(),
                              "Struct to represent a 2D-vector\n\n"
                              "A position or orientation in 2D space, such as screen or image coordinates.");
    cls.def(py::init([](float x, float y) { return Zirk_Vec2{x, y}; }), py::arg("x") = 0.0f, py::arg("y") = 0.0f)
        .def_readwrite("x", &Zirk_Vec2::x)
        .def_readwrite("y", &Zirk_Vec2::y);
    defineValueBuffer<float>(cls);
    defineVectorMembers(cls, "Returns the string represetntation of the vector");
}

void bindVec2i(py::module_& m) {
    py::class_<Zirk_Vec2i> cls(m, "Vec2i", py::buffer_protocol(), "Struct to represent a 2D integral vector");
    // Both components are 32-bit signed integers. A Python float, or a Python int outside that
    // range, fails conversion, and the call raises TypeError.
    cls.def(py::init([](int32_t x, int32_t y) { return Zirk_Vec2i{x, y}; }), py::arg("x") = 0, py::arg("y") = 0)
        .def_readwrite("x", &Zirk_Vec2i::x)
        .def_readwrite("y", &Zirk_Vec2i::y);
    defineValueBuffer<int32_t>(cls);
    defineVectorMembers(cls, "Returns a string representation of the vector.");
}

}  // namespace ZirkPython
