// Which monitor a rectangle, a window or a point is on.
#include <algorithm>
#include <cstdint>

#include "win/display/Monitors.h"
#include "win/display/Screen.h"
#include "win/display/ScreenWindows.h"

namespace win {
namespace {

// Picks a monitor from the current screen's list by geometry and returns its position plus one, so
// that the first monitor does not become a null handle. Windows and points are turned into
// rectangles for MonitorFromRect, which tries the largest overlap, then the monitor containing the
// top-left corner, then the fallback named by flags. The list is fetched anew on each call, so a
// handle holds good only while the monitors keep their order.
HMONITOR ToHandle(std::size_t index) { return reinterpret_cast<HMONITOR>(index + 1); }

std::int64_t Overlap(const RECT& a, const RECT& b) {
  // Widened to 64 bits before subtracting, since far-off coordinates could overflow 32. Both sides
  // are tested below because two negative ones would multiply to a positive area.
  const std::int64_t w = std::int64_t(std::min(a.right, b.right)) - std::max(a.left, b.left);
  const std::int64_t h = std::int64_t(std::min(a.bottom, b.bottom)) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// The distance between two rectangles (0 when they touch or overlap), squared.
std::int64_t Gap(const RECT& a, const RECT& b) {
  const std::int64_t dx = std::max<std::int64_t>({0, std::int64_t(b.left) - a.right, std::int64_t(a.left) - b.right});
  const std::int64_t dy = std::max<std::int64_t>({0, std::int64_t(b.top) - a.bottom, std::int64_t(a.top) - b.bottom});
  return dx * dx + dy * dy;
}

}  // namespace

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
  if (rect == nullptr) return nullptr;
  const std::vector<MonitorDesc> monitors = CurrentScreen()->Monitors();
  std::size_t best = monitors.size();
  std::int64_t most = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const std::int64_t o = Overlap(*rect, monitors[i].rect);
    // Strictly greater, so the earlier monitor wins a tie.
    if (o > most) most = o, best = i;
  }
  // An empty rectangle (a point) lies on the monitor that contains it.
  for (std::size_t i = 0; best == monitors.size() && i < monitors.size(); ++i) {
    const RECT& m = monitors[i].rect;
    // Right and bottom edges are exclusive: with monitors at 0..1920 and 1920..3840, x = 1920 lies
    // on the second only.
    if (rect->left >= m.left && rect->left < m.right && rect->top >= m.top && rect->top < m.bottom) best = i;
  }
  if (best < monitors.size()) return ToHandle(best);
  if (flags == MONITOR_DEFAULTTONULL || monitors.empty()) return nullptr;
  if (flags == MONITOR_DEFAULTTONEAREST) {
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < monitors.size(); ++i)
      if (Gap(*rect, monitors[i].rect) < Gap(*rect, monitors[nearest].rect)) nearest = i;
    return ToHandle(nearest);
  }
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].primary) return ToHandle(i);
  return ToHandle(0);
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
  RECT r;
  if (!GetWindowRect(hwnd, &r)) {
    if (flags == MONITOR_DEFAULTTONULL) return nullptr;
    r = RECT{-0x40000000, -0x40000000, -0x40000000, -0x40000000};  // on no monitor: the default
    // Replaces a request for the nearest monitor too, as distance from this made-up place means
    // nothing.
    flags = MONITOR_DEFAULTTOPRIMARY;
  }
  return MonitorFromRect(&r, flags);
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
  const RECT r{point.x, point.y, point.x, point.y};
  return MonitorFromRect(&r, flags);
}

}  // namespace win
