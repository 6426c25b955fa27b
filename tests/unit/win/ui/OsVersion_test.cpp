// The version query reports the NT family, version 6 or later, and checks the record's size.
#include "win/ui/OsVersion.h"

#include <gtest/gtest.h>

#include "win/core/LastError.h"

namespace {

using namespace win;

TEST(OsVersion, ReportsTheNtFamily) {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_GE(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.szCSDVersion[0], '\0');

  OSVERSIONINFOA wrong{};
  wrong.dwOSVersionInfoSize = sizeof wrong - 1;
  EXPECT_FALSE(GetVersionExA(&wrong));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetVersionExA(nullptr));
}

}  // namespace
