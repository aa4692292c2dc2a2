/*
 * Sets the last-error value to 5, then expects the same thread to read 5 back.
 */
#include "platform/Kernel.h"

#include <gtest/gtest.h>

TEST(PlatformSmoke, LastErrorIsPerThread) {
    win32::SetLastError(5);
    EXPECT_EQ(win32::GetLastError(), 5u);
}
