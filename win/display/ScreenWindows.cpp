// Screen windows as handles: a tag bit keeps them apart from the window layer's own handles.
#include "win/display/ScreenWindows.h"

#include "win/display/Screen.h"
#include "win/ui/WindowGeometry.h"

namespace win {
namespace {

constexpr std::uintptr_t kTag = std::uintptr_t{1} << (sizeof(std::uintptr_t) * 8 - 2);

HWND ToHandle(std::uint64_t id) {
  if (id == 0) return nullptr;
  return reinterpret_cast<HWND>(kTag | static_cast<std::uintptr_t>(id));
}

std::uint64_t ToId(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd) & ~kTag; }

}  // namespace

bool IsScreenWindow(HWND hwnd) { return hwnd && (reinterpret_cast<std::uintptr_t>(hwnd) & kTag) != 0; }

HWND GetDesktopWindow() { return ToHandle(CurrentScreen()->DesktopWindowId()); }

HWND GetForegroundWindow() {
  std::shared_ptr<Screen> screen = CurrentScreen();
  std::uint64_t id = screen->ForegroundWindowId();
  return ToHandle(id ? id : screen->DesktopWindowId());
}

HWND WindowFromPoint(POINT point) {
  std::shared_ptr<Screen> screen = CurrentScreen();
  std::uint64_t id = screen->WindowIdAt(point);
  return ToHandle(id ? id : screen->DesktopWindowId());
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  if (hwnd && !IsScreenWindow(hwnd)) return GetLayerWindowRect(hwnd, rect);
  if (!IsScreenWindow(hwnd) || !rect) return FALSE;
  bool visible = false;
  return CurrentScreen()->WindowRectOf(ToId(hwnd), *rect, visible) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  if (hwnd && !IsScreenWindow(hwnd)) return IsLayerWindowVisible(hwnd) ? TRUE : FALSE;
  if (!IsScreenWindow(hwnd)) return FALSE;
  RECT rect;
  bool visible = false;
  return CurrentScreen()->WindowRectOf(ToId(hwnd), rect, visible) && visible ? TRUE : FALSE;
}

}  // namespace win
