// Scrolling a window's pixels: the blit lives with the screen library, so this does too.
#include <algorithm>

#include "win/gdi/Blit.h"
#include "win/ui/ScrollBars.h"
#include "win/ui/UiState.h"
#include "win/ui/WindowGeometry.h"

namespace win {
namespace {

bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  return Empty(r) ? RECT{} : r;
}

RECT Union(const RECT& a, const RECT& b) {
  if (Empty(a)) return b;
  if (Empty(b)) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

}  // namespace

int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN, RECT* update, UINT flags) {
  RECT client;
  if (!GetClientRect(hwnd, &client)) return ERROR;
  const RECT area = Intersect(scroll != nullptr ? *scroll : client, client);
  const RECT bounds = Intersect(clip != nullptr ? *clip : client, client);
  // What arrives inside the bounds: the area moved, where pixels of the area land.
  const RECT moved = Intersect(RECT{area.left + dx, area.top + dy, area.right + dx, area.bottom + dy}, Intersect(area, bounds));
  if (!Empty(moved) && (dx != 0 || dy != 0)) {
    if (HDC dc = GetWindowSurfaceDC(hwnd)) {
      BitBlt(dc, moved.left, moved.top, moved.right - moved.left, moved.bottom - moved.top, dc, moved.left - dx,
             moved.top - dy, SRCCOPY);
      ReleaseWindowSurfaceDC(hwnd, dc);
    }
  }
  // Uncovered: the part of the area inside the bounds that received nothing (at most two strips,
  // kept as their bounding box).
  const RECT target = Intersect(area, bounds);
  RECT uncovered{};
  if (!Empty(target) && (dx != 0 || dy != 0)) {
    if (Empty(moved)) {
      uncovered = target;
    } else {
      if (moved.left > target.left) uncovered = Union(uncovered, RECT{target.left, target.top, moved.left, target.bottom});
      if (moved.right < target.right) uncovered = Union(uncovered, RECT{moved.right, target.top, target.right, target.bottom});
      if (moved.top > target.top) uncovered = Union(uncovered, RECT{target.left, target.top, target.right, moved.top});
      if (moved.bottom < target.bottom) uncovered = Union(uncovered, RECT{target.left, moved.bottom, target.right, target.bottom});
    }
  }
  {
    // An area still waiting to be painted moves with the pixels.
    detail::UiState& state = detail::State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (detail::Window* w = state.Find(hwnd); w != nullptr && !Empty(w->frame.update) && (dx != 0 || dy != 0)) {
      RECT& u = w->frame.update;
      u = Intersect(RECT{u.left + dx, u.top + dy, u.right + dx, u.bottom + dy}, client);
    }
  }
  if (update != nullptr) *update = uncovered;
  if (Empty(uncovered)) return NULLREGION;
  if (flags & SW_INVALIDATE) InvalidateRect(hwnd, &uncovered, (flags & SW_ERASE) != 0 ? TRUE : FALSE);
  return SIMPLEREGION;
}

}  // namespace win
