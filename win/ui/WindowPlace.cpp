// Centring of top-level windows within the work area, with the window manager's frame.
#include "win/ui/WindowPlace.h"

#include <algorithm>

#include "win/display/Monitors.h"
#include "win/ui/WindowGeometry.h"

namespace win {

RECT CentredPlace(HWND owner, SIZE size, const RECT& frame) {
  RECT around{0, 0, 0, 0};
  const bool onOwner = owner != nullptr && IsLayerWindowVisible(owner) && !IsIconic(owner) &&
                       GetLayerWindowRect(owner, &around) && around.right > around.left;
  HMONITOR monitor = onOwner ? MonitorFromRect(&around, MONITOR_DEFAULTTONEAREST)
                             : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFOEX info{};
  info.cbSize = sizeof info;
  RECT work{0, 0, 1024, 768};
  if (GetMonitorInfo(monitor, &info)) work = info.rcWork;
  if (!onOwner) around = work;
  // The whole of it, frame included, is centred and kept in: its title bar can always be taken.
  const LONG outerW = size.cx + frame.left + frame.right, outerH = size.cy + frame.top + frame.bottom;
  LONG x = (around.left + around.right - outerW) / 2, y = (around.top + around.bottom - outerH) / 2;
  x = std::max<LONG>(work.left, std::min<LONG>(x, work.right - outerW));
  y = std::max<LONG>(work.top, std::min<LONG>(y, work.bottom - outerH));
  return RECT{x + frame.left, y + frame.top, x + frame.left + size.cx, y + frame.top + size.cy};
}

void CentreWindow(HWND hwnd, HWND owner) {
  RECT r{}, frame{};
  if (!GetLayerWindowRect(hwnd, &r)) return;
  GetManagerFrame(hwnd, &frame);
  const RECT at = CentredPlace(owner, SIZE{r.right - r.left, r.bottom - r.top}, frame);
  MoveWindow(hwnd, at.left, at.top, at.right - at.left, at.bottom - at.top, TRUE);
}

}  // namespace win
