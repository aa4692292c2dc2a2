// "Versions" and "HeadsetHardwareInfo".
#include "Bindings.h"

namespace ZirkPython {

void bindVersions(pybind11::module_&) {}
void bindHeadsetHardwareInfo(pybind11::module_&) {}

}  // namespace ZirkPython
