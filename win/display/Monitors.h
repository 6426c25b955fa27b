// Monitors, display devices and their settings, and the system metrics of the screen.
#pragma once

#include "win/display/ScreenTypes.h"
#include "win/ui/Messages.h"

namespace win {

struct HMONITOR__;
using HMONITOR = HMONITOR__*;
using MONITORENUMPROC = BOOL (*)(HMONITOR monitor, HDC hdc, RECT* rect, LPARAM data);

constexpr DWORD MONITORINFOF_PRIMARY = 0x00000001;
constexpr int CCHDEVICENAME = 32;

struct MONITORINFOEX {
  DWORD cbSize = sizeof(MONITORINFOEX);
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags = 0;
  char szDevice[CCHDEVICENAME] = {};
};

constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;
constexpr DWORD DISPLAY_DEVICE_MIRRORING_DRIVER = 0x00000008;

struct DISPLAY_DEVICE {
  DWORD cb = sizeof(DISPLAY_DEVICE);
  char DeviceName[32] = {};
  char DeviceString[128] = {};
  DWORD StateFlags = 0;
  char DeviceID[128] = {};
  char DeviceKey[128] = {};
};

constexpr DWORD ENUM_CURRENT_SETTINGS = 0xFFFFFFFF;

struct DEVMODE {
  char dmDeviceName[32] = {};
  WORD dmSize = sizeof(DEVMODE);
  DWORD dmFields = 0;
  POINT dmPosition;
  DWORD dmBitsPerPel = 0;
  DWORD dmPelsWidth = 0;
  DWORD dmPelsHeight = 0;
  DWORD dmDisplayFrequency = 0;
};

constexpr DWORD MONITOR_DEFAULTTONULL = 0;
constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
// The monitor that holds most of the rectangle (of the window, or the point); without one, by
// flags: null, the primary monitor or the nearest one.
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
HMONITOR MonitorFromPoint(POINT point, DWORD flags);

// hdc and clip must be null; monitors in the backend's order, the primary one first.
BOOL EnumDisplayMonitors(HDC hdc, const RECT* clip, MONITORENUMPROC proc, LPARAM data);
BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFOEX* info);
// device must be null: one device per monitor, attached, the primary one marked.
BOOL EnumDisplayDevices(const char* device, DWORD index, DISPLAY_DEVICE* out, DWORD flags);
// device null: the primary monitor; mode ENUM_CURRENT_SETTINGS (any other mode as the current).
BOOL EnumDisplaySettings(const char* device, DWORD mode, DEVMODE* out);
// The current screen's monitors dark for the person at the machine (TRUE) or as they were (FALSE),
// while the captured picture stays the desktop's; FALSE where the screen cannot.
BOOL BlankMonitors(BOOL on);
// Ctrl+Alt+Del typed on a local keyboard while BlankMonitors(TRUE) held: the monitors are lit again
// already, the person's way back; BlankMonitors(FALSE) still ends the blanking.
bool BlankEndedLocally();

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXCURSOR = 13;
constexpr int SM_CYCURSOR = 14;
constexpr int SM_SWAPBUTTON = 23;
constexpr int SM_XVIRTUALSCREEN = 76;
constexpr int SM_YVIRTUALSCREEN = 77;
constexpr int SM_CXVIRTUALSCREEN = 78;
constexpr int SM_CYVIRTUALSCREEN = 79;
constexpr int SM_CMONITORS = 80;
// SM_CXSCREEN/SM_CYSCREEN: the primary monitor's size; the cursor size is 32 × 32; 0 for others.
int GetSystemMetrics(int index);

}  // namespace win
