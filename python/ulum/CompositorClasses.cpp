// The compositor layer, texture and submit classes.
#include "Bindings.h"

namespace ZirkPython {

void bindCompositorLayerCreateInfo(pybind11::module_&) {}
void bindCompositorLayer(pybind11::module_&) {}
void bindCompositorTexture(pybind11::module_&) {}
void bindTextureClasses(pybind11::module_&) {}
void bindTextureBounds(pybind11::module_&) {}
void bindCompositorLayerEyeSubmitInfo(pybind11::module_&) {}
void bindCompositorLayerSubmitInfo(pybind11::module_&) {}
void bindAdapterId(pybind11::module_&) {}

}  // namespace ZirkPython
