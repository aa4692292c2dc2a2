// The enums of the module.
#include "Bindings.h"

namespace ZirkPython {

void bindClientCapabilities(pybind11::module_&) {}
void bindErrorCode(pybind11::module_&) {}
void bindCompositorLayerType(pybind11::module_&) {}
void bindLogLevel(pybind11::module_&) {}
void bindEye(pybind11::module_&) {}
void bindGraphicsAPI(pybind11::module_&) {}
void bindAlphaMode(pybind11::module_&) {}
void bindResearchCapabilities(pybind11::module_&) {}
void bindImageType(pybind11::module_&) {}

}  // namespace ZirkPython
