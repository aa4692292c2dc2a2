#pragma once
// A fixture for tests of the kernel-object stand-ins and their users: handles and views are counted before
// each test, so one that a test leaves open or mapped fails it.

#include "platform/FileMappings.h"
#include "platform/TestControl.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace zirktest {

class NoLeakedKernelObjects : public ::testing::Test {
protected:
    void SetUp() override {
        handlesBefore_ = win32::testing::openHandleCount();
        viewsBefore_ = win32::testing::mappedViewCount();
    }
    void TearDown() override {
        EXPECT_EQ(win32::testing::openHandleCount(), handlesBefore_) << "a handle was left open";
        EXPECT_EQ(win32::testing::mappedViewCount(), viewsBefore_) << "a view was left mapped";
    }
    // What a test holds beyond the start.
    std::size_t extraHandles() const { return win32::testing::openHandleCount() - handlesBefore_; }
    std::size_t extraViews() const { return win32::testing::mappedViewCount() - viewsBefore_; }

private:
    std::size_t handlesBefore_ = 0;
    std::size_t viewsBefore_ = 0;
};

}  // namespace zirktest
