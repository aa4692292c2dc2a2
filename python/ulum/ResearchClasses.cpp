// The research classes.
#include "Bindings.h"

namespace ZirkPython {

void bindBuffer(pybind11::module_&) {}
void bindResearchGaze(pybind11::module_&) {}
void bindBitmapImage(pybind11::module_&) {}

}  // namespace ZirkPython
