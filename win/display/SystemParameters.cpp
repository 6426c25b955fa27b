// The actions of SystemParametersInfo, each taken by the part of the screen it concerns.
#include "win/display/SystemParameters.h"

#include "win/core/LastError.h"

namespace win {

BOOL SystemParametersInfo(UINT action, UINT uiParam, void* pvParam, UINT winIni) {
  switch (action) {
    case SPI_GETSCREENSAVEACTIVE:
    case SPI_SETSCREENSAVEACTIVE:
      return detail::ScreenSaverParameter(action, uiParam, pvParam, winIni);
    case SPI_SETDESKWALLPAPER:
      return detail::WallpaperParameter(action, uiParam, pvParam, winIni);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

bool PutBackKeptWallpaper() { return detail::PutBackKeptWallpaper(); }

}  // namespace win
