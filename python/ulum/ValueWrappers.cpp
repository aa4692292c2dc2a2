// The out-parameter wrappers "Bool" and "Float".
#include "Bindings.h"

namespace ZirkPython {

void bindValueWrappers(pybind11::module_&) {}

}  // namespace ZirkPython
