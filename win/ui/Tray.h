// The tray icon as an object of the process's tray: add, modify, delete, tip and balloon, with
// callback messages posted to the icon's window when automation or the desktop's tray clicks it.
#pragma once

#include <string>
#include <vector>

#include "win/gdi/GdiTypes.h"
#include "win/ui/Window.h"

namespace win {

constexpr DWORD NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2, NIM_SETFOCUS = 3, NIM_SETVERSION = 4;
constexpr UINT NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4, NIF_STATE = 0x8, NIF_INFO = 0x10;
constexpr DWORD NIIF_NONE = 0, NIIF_INFO = 1, NIIF_WARNING = 2, NIIF_ERROR = 3;
constexpr UINT NIN_BALLOONSHOW = WM_USER + 2, NIN_BALLOONHIDE = WM_USER + 3,
               NIN_BALLOONTIMEOUT = WM_USER + 4, NIN_BALLOONUSERCLICK = WM_USER + 5;

struct NOTIFYICONDATA {
  DWORD cbSize = sizeof(NOTIFYICONDATA);
  HWND hWnd = nullptr;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  char szTip[128] = {};
  DWORD dwState = 0;
  DWORD dwStateMask = 0;
  char szInfo[256] = {};
  UINT uTimeout = 0;  // also uVersion for NIM_SETVERSION
  char szInfoTitle[64] = {};
  DWORD dwInfoFlags = 0;
};

// NIM_ADD fails for an icon (window, id) already there, NIM_MODIFY and NIM_DELETE for one that is
// not; the icon goes when its window is destroyed. A balloon (NIF_INFO with text) is shown at once.
BOOL Shell_NotifyIcon(DWORD message, NOTIFYICONDATA* data);

struct HMENU__;
using HMENU = HMENU__*;

struct TrayIconInfo {
  HWND hwnd;
  UINT id;
  UINT callbackMessage;
  HICON icon;
  std::string tip;
  std::string balloonTitle;
  std::string balloonText;  // the last balloon shown
  DWORD balloonFlags;
  HMENU menu = nullptr;
};
std::vector<TrayIconInfo> GetTrayIcons();
// As a click on the icon would: posts the callback message with wParam = id and lParam = mouse
// message (WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONUP, NIN_BALLOONUSERCLICK...).
BOOL ClickTrayIcon(HWND hwnd, UINT id, UINT mouseMessage);
// The popup the icon shows on a right click (null: none), for desktop trays that show an icon's
// menu themselves: before they read it, WM_INITMENUPOPUP is sent to the icon's window, and a
// choice posts WM_COMMAND with the item's command to it, as TrackPopupMenu does. The menu stays
// the caller's; FALSE when the icon is not there.
BOOL SetTrayIconMenu(HWND hwnd, UINT id, HMENU menu);

// Shows the icons on the desktop's trays of the display named (empty: $DISPLAY) from now on, also
// those already added; false when none can be reached. Without it the icons stay in the process.
bool StartDesktopTray(const std::string& display = {});
void StopDesktopTray();

}  // namespace win
