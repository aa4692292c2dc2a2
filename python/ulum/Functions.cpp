// The module functions; not bound yet.
#include "Bindings.h"

namespace ZirkPython {

void bindFunctions(pybind11::module_&) {}

}  // namespace ZirkPython
