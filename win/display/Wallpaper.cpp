// Placeholder body; the wallpaper's owner fills it.
#include "win/core/LastError.h"
#include "win/display/SystemParameters.h"

namespace win::detail {
BOOL WallpaperParameter(UINT, UINT, void*, UINT) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
}  // namespace win::detail
