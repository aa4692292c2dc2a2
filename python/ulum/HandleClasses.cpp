/*
 * Registers the three opaque handle types as Python classes, each holding an `Obj` of its handle
 * pointer and made only by a constructor without arguments; none gets methods or fields here.
 */
#include "Bindings.h"

#include "api/ZirkApi.h"

namespace py = pybind11;

namespace ZirkPython {

void bindHandleClasses(py::module_& m) {
    py::class_<Obj<Zirk_Headset*>>(m, "Zirk_Headset", "Opaque type representing a headset object")
        .def(py::init<>());
    py::class_<Obj<Zirk_ResearchHeadset*>>(m, "Zirk_ResearchHeadset",
                                             "Opaque type representing a headset with research-specific capabilities")
        .def(py::init<>());
    py::class_<Obj<Zirk_Compositor*>>(m, "Zirk_Compositor", "Opaque type representing a compositor connection")
        .def(py::init<>());
}

}  // namespace ZirkPython
