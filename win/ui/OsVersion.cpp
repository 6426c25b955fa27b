// The version this platform reports: the NT family, 10.0, with no service-pack text.
#include "win/ui/OsVersion.h"

#include <cstring>

#include "win/core/LastError.h"

namespace win {

static_assert(sizeof(OSVERSIONINFOA) == 148, "the version record has the platform's size");

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 19045;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return TRUE;
}

}  // namespace win
