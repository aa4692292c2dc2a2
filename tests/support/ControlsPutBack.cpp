// Linked into every test program: after each test the stand-ins' process-wide controls go back to their
// defaults, so that a test that fails before its own guard puts them back (or an injected failure it never
// used up) does not change what the next test of the same process sees.

#include "platform/TestControl.h"

#include <gtest/gtest.h>

namespace {

class ControlsPutBack : public ::testing::EmptyTestEventListener {
    // Called once the test's fixture is gone, so that its threads no longer use the controls.
    void OnTestEnd(const ::testing::TestInfo&) override {
        win32::testing::clearInjectedFailures();
        win32::testing::stopCountingCalls();
        win32::testing::clearModuleFileName();
    }
};

// GoogleTest owns the listener from here on.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ControlsPutBack);
    return true;
}();

}  // namespace
