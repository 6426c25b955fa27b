// Screen DCs: the whole screen (GetDC) or one monitor (CreateDC with its device name).
#include "win/display/ScreenDC.h"

#include "win/core/AsciiCase.h"
#include "win/display/Screen.h"
#include "win/display/ScreenWindows.h"
#include "win/gdi/DeviceContext.h"
#include "win/gdi/Gdi.h"
#include "win/ui/Paint.h"

namespace win {
namespace {

// Makes, frees and adjusts device contexts that stand for the screen. GetDC and CreateDC both end
// in EnterScreenDC, which records whether the DC covers the whole screen or one area and stores it
// in the shared GdiTable under its lock. The fromGetDC mark set there later decides whether
// ReleaseDC accepts the handle.
HDC EnterScreenDC(bool whole, RECT area, bool fromGetDC) {
  auto dc = std::make_shared<DeviceContext>(DeviceContext::Type::Screen, nullptr);
  dc->wholeScreen = whole;
  dc->screenArea = area;
  dc->fromGetDC = fromGetDC;
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return static_cast<HDC>(table.Insert(guard, std::move(dc)));
}

}  // namespace

HDC GetDC(HWND hwnd) {
  if (hwnd && !IsScreenWindow(hwnd)) return GetWindowSurfaceDC(hwnd);  // a window of the layer
  if (hwnd && hwnd != GetDesktopWindow()) return nullptr;
  return EnterScreenDC(true, RECT{}, true);
}

// A window surface DC is tried first. Otherwise only a screen DC from GetDC passes, so one made by
// CreateDC gives 0 and stays in the table. The inner block drops the table lock before DeleteDC
// runs.
int ReleaseDC(HWND hwnd, HDC hdc) {
  if (ReleaseWindowSurfaceDC(hwnd, hdc)) return 1;
  {
    GdiTable& table = GdiTable::Instance();
    auto guard = table.Lock();
    auto dc = table.Find<DeviceContext>(guard, hdc);
    if (!dc || dc->GetType() != DeviceContext::Type::Screen || !dc->fromGetDC) return 0;
  }
  return DeleteDC(hdc) ? 1 : 0;
}

HDC CreateDC(const char* driver, const char* device, const char*, const void*) {
  if (!driver || !EqualsIgnoreCaseAscii(driver, "DISPLAY")) {
    // The platform also accepts the device name in the driver's place.
    if (!driver || device) return nullptr;
    // With driver "\\.\DISPLAY1" and a null device, the driver string becomes the monitor name
    // looked up below.
    device = driver;
  }
  if (!device) return EnterScreenDC(true, RECT{}, false);
  for (const MonitorDesc& m : CurrentScreen()->Monitors())
    if (EqualsIgnoreCaseAscii(m.device, device)) return EnterScreenDC(false, m.rect, false);
  return nullptr;
}

BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* previous) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  if (!dc) return FALSE;
  if (previous) *previous = dc->viewportOrigin;
  dc->viewportOrigin = POINT{x, y};
  return TRUE;
}

}  // namespace win
