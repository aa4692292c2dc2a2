// Registration steps whose classes and functions are not bound yet: each registers nothing so far.
#include "Bindings.h"

namespace ZirkPython {

// Every function here has an empty body and leaves its parameter unnamed because nothing reads it.
// Calling them in any order, or more than once, changes nothing on the module.
void bindRay(pybind11::module_&) {}
void bindPose(pybind11::module_&) {}
void bindGazeVector(pybind11::module_&) {}
void bindGazeConvergenceData(pybind11::module_&) {}
void bindMatrix44(pybind11::module_&) {}
void bindProjectionParams(pybind11::module_&) {}
void bindCompositorLayerCreateInfo(pybind11::module_&) {}
void bindCompositorLayer(pybind11::module_&) {}
void bindCompositorTexture(pybind11::module_&) {}
// bindTextureClasses, like the others, adds no class here, so Python code finds none of its names
// on the module from this step.
void bindTextureClasses(pybind11::module_&) {}
void bindTextureBounds(pybind11::module_&) {}
void bindCompositorLayerEyeSubmitInfo(pybind11::module_&) {}
void bindCompositorLayerSubmitInfo(pybind11::module_&) {}
void bindAdapterId(pybind11::module_&) {}
void bindBuffer(pybind11::module_&) {}
void bindResearchGaze(pybind11::module_&) {}
void bindBitmapImage(pybind11::module_&) {}
void bindFunctions(pybind11::module_&) {}

}  // namespace ZirkPython
