// The vector and quaternion classes.
#include "Bindings.h"

namespace ZirkPython {

void bindQuaternion(pybind11::module_&) {}
void bindVec3(pybind11::module_&) {}
void bindVec2(pybind11::module_&) {}
void bindVec2i(pybind11::module_&) {}

}  // namespace ZirkPython
