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

// Registers "Zirk_Headset" and then "Zirk_ResearchHeadset".
void bindHandleClasses(pybind11::module_& m);

// Sets the docstring and registers every class, enum and function of the module, in the order in which
// later registrations name earlier ones in their signatures and defaults.
void defineModule(pybind11::module_& m);

}  // namespace ZirkPython
