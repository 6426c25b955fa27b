// SystemParametersInfo for the desktop's wallpaper and the screen saver.
#pragma once

#include "win/types.h"

namespace win {

constexpr UINT SPI_GETSCREENSAVEACTIVE = 0x0010;  // pvParam: BOOL*
constexpr UINT SPI_SETSCREENSAVEACTIVE = 0x0011;  // uiParam: TRUE or FALSE
constexpr UINT SPI_SETDESKWALLPAPER = 0x0014;     // pvParam: file name; "" none, (char*)-1 the user's own
constexpr UINT SPIF_UPDATEINIFILE = 0x01;
constexpr UINT SPIF_SENDCHANGE = 0x02;

// FALSE with the last error set when the action is unknown or fails.
BOOL SystemParametersInfo(UINT action, UINT uiParam, void* pvParam, UINT winIni);

// The desktop's background settings that a process hid and never put back (it crashed) are put
// back from the calling thread's user's state folder; true when that was done.
bool PutBackKeptWallpaper();

namespace detail {
// The two halves behind it.
BOOL ScreenSaverParameter(UINT action, UINT uiParam, void* pvParam, UINT winIni);
BOOL WallpaperParameter(UINT action, UINT uiParam, void* pvParam, UINT winIni);
bool PutBackKeptWallpaper();
}  // namespace detail

}  // namespace win
