// Shared by the translation units of the ulum module: the one-value holder and the registration steps
// that defineModule runs in order.
#pragma once

#include <pybind11/pybind11.h>

namespace ZirkPython {

// The native value behind a Python object whose value is a single C value: the handles, and later the
// out-parameter wrappers. Module functions pass &val to the C interface, which writes the result in place.
template <typename T>
struct Obj {
    T val{};
};

// Registers "Zirk_Headset", "Zirk_ResearchHeadset" and "Zirk_Compositor", in that order.
void bindHandleClasses(pybind11::module_& m);

// The registration steps, in the order defineModule runs them (see Module.cpp). A step registers the
// classes, enums or functions named in its comment there.
void bindValueWrappers(pybind11::module_& m);
void bindClientCapabilities(pybind11::module_& m);
void bindErrorCode(pybind11::module_& m);
void bindCompositorLayerType(pybind11::module_& m);
void bindVersions(pybind11::module_& m);
void bindHeadsetHardwareInfo(pybind11::module_& m);
void bindQuaternion(pybind11::module_& m);
void bindVec3(pybind11::module_& m);
void bindVec2(pybind11::module_& m);
void bindVec2i(pybind11::module_& m);
void bindRay(pybind11::module_& m);
void bindPose(pybind11::module_& m);
void bindGazeVector(pybind11::module_& m);
void bindGazeConvergenceData(pybind11::module_& m);
void bindLogLevel(pybind11::module_& m);
void bindEye(pybind11::module_& m);
void bindMatrix44(pybind11::module_& m);
void bindProjectionParams(pybind11::module_& m);
void bindGraphicsAPI(pybind11::module_& m);
void bindAlphaMode(pybind11::module_& m);
void bindCompositorLayerCreateInfo(pybind11::module_& m);
void bindCompositorLayer(pybind11::module_& m);
void bindCompositorTexture(pybind11::module_& m);
void bindTextureClasses(pybind11::module_& m);
void bindTextureBounds(pybind11::module_& m);
void bindCompositorLayerEyeSubmitInfo(pybind11::module_& m);
void bindCompositorLayerSubmitInfo(pybind11::module_& m);
void bindAdapterId(pybind11::module_& m);
void bindBuffer(pybind11::module_& m);
void bindResearchCapabilities(pybind11::module_& m);
void bindResearchGaze(pybind11::module_& m);
void bindImageType(pybind11::module_& m);
void bindBitmapImage(pybind11::module_& m);
void bindFunctions(pybind11::module_& m);

// Sets the docstring and registers every class, enum and function of the module, in the order in which
// later registrations name earlier ones in their signatures and defaults. A Ctrl-C meanwhile ends it at the
// next step with KeyboardInterrupt (error_already_set).
void defineModule(pybind11::module_& m);

}  // namespace ZirkPython
