// The tracking data classes and the matrix and projection classes.
#include "Bindings.h"

namespace ZirkPython {

void bindRay(pybind11::module_&) {}
void bindPose(pybind11::module_&) {}
void bindGazeVector(pybind11::module_&) {}
void bindGazeConvergenceData(pybind11::module_&) {}
void bindMatrix44(pybind11::module_&) {}
void bindProjectionParams(pybind11::module_&) {}

}  // namespace ZirkPython
