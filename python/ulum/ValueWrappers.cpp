// The out-parameter wrappers "Bool" and "Float": Python's own bool and float are immutable, so a module
// function writes its boolean or float result into one of these objects in place.
#include "Bindings.h"
#include "ClassSupport.h"

namespace py = pybind11;

namespace ZirkPython {

namespace {

constexpr const char* kValueDoc = "The actual value contained in the object wrapper";

// The comparisons are tried in this order: against another wrapper, against a plain value, then with the
// plain value on the left. A plain float is narrowed to 32 bits by its conversion before it is compared.
template <typename T>
void defineComparisons(py::class_<Obj<T>>& cls) {
    using Wrapper = Obj<T>;
    cls.def("__eq__", [](const Wrapper& a, const Wrapper& b) { return a.val == b.val; }, py::is_operator())
        .def("__eq__", [](const Wrapper& a, T b) { return a.val == b; }, py::is_operator())
        .def("__eq__", [](const Wrapper& b, T a) { return a == b.val; }, py::is_operator())
        .def("__ne__", [](const Wrapper& a, const Wrapper& b) { return a.val != b.val; }, py::is_operator())
        .def("__ne__", [](const Wrapper& a, T b) { return a.val != b; }, py::is_operator())
        .def("__ne__", [](const Wrapper& b, T a) { return a != b.val; }, py::is_operator());
}

void bindBool(py::module_& m) {
    py::class_<Obj<bool>> cls(m, "Bool",
                              "An object wrapper for boolean values.\n\n"
                              "Boolean values are used as out variables, while Python's primitive types are "
                              "immutable; a module function therefore writes its result into this wrapper.");
    cls.def(py::init([](bool val) { return Obj<bool>{val}; }), py::arg("val") = false)
        .def_readonly("val", &Obj<bool>::val, kValueDoc)
        .def("__bool__", [](const Obj<bool>& self) { return self.val; }, py::is_operator());
    defineComparisons(cls);
    cls.def("__not__", [](const Obj<bool>& self) { return Obj<bool>{!self.val}; }, py::is_operator());
    keepIdentityHash(cls);
}

void bindFloat(py::module_& m) {
    py::class_<Obj<float>> cls(m, "Float",
                               "An object wrapper for float values.\n\n"
                               "Float values are used as out variables, while Python's primitive types are "
                               "immutable; a module function therefore writes its result into this wrapper.");
    cls.def(py::init([](float val) { return Obj<float>{val}; }), py::arg("val") = 0.0f, kValueDoc)
        .def_readonly("val", &Obj<float>::val)
        .def("__float__", [](const Obj<float>& self) { return static_cast<double>(self.val); }, py::is_operator());
    defineComparisons(cls);
    // Unary minus on an IEEE float flips the sign bit alone: 0.0 becomes -0.0 and a NaN stays a NaN.
    cls.def("__neg__", [](const Obj<float>& self) { return Obj<float>{-self.val}; }, py::is_operator());
    keepIdentityHash(cls);
}

}  // namespace

void bindValueWrappers(py::module_& m) {
    bindBool(m);
    bindFloat(m);
}

}  // namespace ZirkPython
