// The test executable that builds the precompiled header the other test executables reuse.
#include <gtest/gtest.h>

TEST(PrecompiledHeader, Builds) { SUCCEED(); }
