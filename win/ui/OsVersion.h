// The operating-system version query. This platform reports itself as the NT family, version 10.0.
#pragma once

#include "win/types.h"

namespace win {

constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;  // set by the caller to sizeof(OSVERSIONINFOA)
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};

// Fails with ERROR_INVALID_PARAMETER unless dwOSVersionInfoSize holds the record's size.
BOOL GetVersionExA(OSVERSIONINFOA* info);

}  // namespace win
