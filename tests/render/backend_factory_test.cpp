#include <gtest/gtest.h>
TEST(BackendFactory, Placeholder) {}
