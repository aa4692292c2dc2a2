#pragma once
// Scope guards over the system OpenGL library's test controls (platform/opengl32/OpenGl32Testing.h), for
// test programs that link libzirk_opengl32: a test puts back what it changed, so that the next test of the
// same process finds the library's defaults.

#include "platform/opengl32/OpenGl32Testing.h"

namespace zirktest {

// A test's own function in place of an OpenGL function while it lives.
class GlFunctionReplaced {
public:
    template <class F>
    GlFunctionReplaced(const char* name, F* function) : name_(name) {
        win32::testing::overrideGlFunction(name, reinterpret_cast<void (*)()>(function));
    }
    ~GlFunctionReplaced() { win32::testing::overrideGlFunction(name_, nullptr); }
    GlFunctionReplaced(const GlFunctionReplaced&) = delete;
    GlFunctionReplaced& operator=(const GlFunctionReplaced&) = delete;

private:
    const char* name_;
};

// When it goes, the interop is advertised again and copies through direct state access where the context has
// it, as when the library is loaded.
class DxInteropControlsRestored {
public:
    DxInteropControlsRestored() = default;
    ~DxInteropControlsRestored() {
        win32::testing::setDxInteropAdvertised(true);
        win32::testing::setDxInteropDirectStateAccess(true);
    }
    DxInteropControlsRestored(const DxInteropControlsRestored&) = delete;
    DxInteropControlsRestored& operator=(const DxInteropControlsRestored&) = delete;
};

}  // namespace zirktest
