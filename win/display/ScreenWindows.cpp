// Screen windows as handles: a tag bit keeps them apart from the window layer's own handles.
#include "win/display/ScreenWindows.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "win/display/Screen.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace win {
namespace {

// Turns backend window ids into window handles and answers window questions about them. A high tag
// bit marks a screen window, so most functions first sort the handle: untagged ones go to the
// window layer, tagged ones are stripped back to an id and asked of the current screen. On a
// 64-bit build the tag is bit 62, so id 0x2A becomes 0x400000000000002A. Nothing is cached here;
// each question goes to the backend again.
constexpr std::uintptr_t kTag = std::uintptr_t{1} << (sizeof(std::uintptr_t) * 8 - 2);

// Id 0 means no window and must stay null; tagging it would yield a handle that passes
// IsScreenWindow.
HWND ToHandle(std::uint64_t id) {
  if (id == 0) return nullptr;
  return reinterpret_cast<HWND>(kTag | static_cast<std::uintptr_t>(id));
}

// Only strips the tag, so callers check IsScreenWindow first.
std::uint64_t ToId(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd) & ~kTag; }

}  // namespace

bool IsScreenWindow(HWND hwnd) { return hwnd && (reinterpret_cast<std::uintptr_t>(hwnd) & kTag) != 0; }

HWND GetDesktopWindow() { return ToHandle(CurrentScreen()->DesktopWindowId()); }

HWND GetForegroundWindow() {
  // Holding one screen pointer keeps both questions on the same backend, even if UseScreen
  // replaces the current one in between.
  std::shared_ptr<Screen> screen = CurrentScreen();
  std::uint64_t id = screen->ForegroundWindowId();
  return ToHandle(id ? id : screen->DesktopWindowId());
}

HWND WindowFromPoint(POINT point) {
  std::shared_ptr<Screen> screen = CurrentScreen();
  std::uint64_t id = screen->WindowIdAt(point);
  return ToHandle(id ? id : screen->DesktopWindowId());
}

BOOL SetForegroundScreenWindow(HWND hwnd) {
  if (!IsScreenWindow(hwnd)) return FALSE;
  return CurrentScreen()->ActivateWindow(ToId(hwnd)) ? TRUE : FALSE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  if (hwnd && !IsScreenWindow(hwnd)) return GetLayerWindowRect(hwnd, rect);
  // Non-null layer handles have already left above, so the handle test here catches null.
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

BOOL GetShownWindowRect(HWND hwnd, RECT* rect) {
  if (hwnd && !IsScreenWindow(hwnd)) return IsLayerWindowVisible(hwnd) && GetLayerWindowRect(hwnd, rect) ? TRUE : FALSE;
  if (!IsScreenWindow(hwnd) || !rect) return FALSE;
  bool visible = false;
  // Rely on rect only after TRUE: the backend gets it directly, before visibility is checked.
  return CurrentScreen()->WindowRectOf(ToId(hwnd), *rect, visible) && visible ? TRUE : FALSE;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
  if (hwnd && !IsScreenWindow(hwnd)) {
    // The layer's windows: a child's parents, and for GA_ROOTOWNER also owners, up to the last one.
    auto up = [flags](HWND w) -> HWND {
      // GetParent is followed for child windows, and past a top-level window only for
      // GA_ROOTOWNER. For a child C in a top-level A owned by O, GA_ROOT stops at A while
      // GA_ROOTOWNER goes on to O.
      const bool child = (GetWindowLongPtr(w, GWL_STYLE) & WS_CHILD) != 0;
      return child || flags == GA_ROOTOWNER ? GetParent(w) : nullptr;
    };
    if (flags == GA_PARENT) {
      HWND parent = up(hwnd);
      return parent ? parent : GetDesktopWindow();
    }
    HWND last = hwnd;
    // The limit of 64 steps ends the walk even if the parent links form a loop.
    for (int depth = 0; depth < 64; ++depth) {
      HWND next = up(last);
      if (!next) break;
      last = next;
    }
    return last;
  }
  if (!IsScreenWindow(hwnd)) return nullptr;
  std::shared_ptr<Screen> screen = CurrentScreen();
  const std::uint64_t desktop = screen->DesktopWindowId();
  std::uint64_t id = ToId(hwnd);
  if (id == desktop) return nullptr;
  if (flags == GA_PARENT) return ToHandle(desktop);
  // A screen window is its own root, so GA_ROOT and any unknown flag return the handle unchanged.
  if (flags != GA_ROOTOWNER) return hwnd;
  for (int depth = 0; depth < 64; ++depth) {
    const std::uint64_t owner = screen->WindowOwnerOf(id);
    // A window naming itself or the desktop as owner ends the chain; the step limit covers longer
    // loops.
    if (owner == 0 || owner == desktop || owner == id) break;
    id = owner;
  }
  return ToHandle(id);
}

BOOL IsWindowIconic(HWND hwnd) {
  if (hwnd && !IsScreenWindow(hwnd)) return IsIconic(hwnd);
  if (!IsScreenWindow(hwnd)) return FALSE;
  return CurrentScreen()->WindowIconic(ToId(hwnd)) ? TRUE : FALSE;
}

BOOL EnumDesktopWindows(void* desktop, WNDENUMPROC callback, LPARAM lParam) {
  if (desktop != nullptr || callback == nullptr) return FALSE;
  // The id list is taken once before the first callback, so windows opened meanwhile are not
  // visited. A callback that stops early still leaves the result TRUE.
  for (std::uint64_t id : CurrentScreen()->TopLevelWindowIds())
    if (!callback(ToHandle(id), lParam)) break;
  return TRUE;
}

int InternalGetWindowText(HWND hwnd, char* buffer, int size) {
  if (hwnd && !IsScreenWindow(hwnd)) return GetWindowText(hwnd, buffer, size);
  // This must precede the size - 1 below, which for size 0 would turn into a huge unsigned count.
  // It also lets the buffer hold an empty string on later failures.
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  std::string title;
  if (!IsScreenWindow(hwnd) || !CurrentScreen()->WindowTitleOf(ToId(hwnd), title)) return 0;
  // Counts bytes: with size 5, "Desktop" is cut to "Desk" and the result is 4.
  const std::size_t n = std::min(title.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, title.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

DWORD GetWindowProcessId(HWND hwnd) {
  if (hwnd && !IsScreenWindow(hwnd)) {
    DWORD pid = 0;
    return GetWindowThreadProcessId(hwnd, &pid) ? pid : 0;
  }
  if (!IsScreenWindow(hwnd)) return 0;
  return CurrentScreen()->WindowProcessOf(ToId(hwnd));
}

bool IsWindowOfThisProcess(HWND hwnd) {
  if (hwnd && !IsScreenWindow(hwnd)) return IsWindow(hwnd) != FALSE;
  // A window that tells no process gives 0, which never equals our own pid, so it counts as
  // foreign.
  return hwnd != nullptr && GetWindowProcessId(hwnd) == static_cast<DWORD>(getpid());
}

HWND GetShellWindow() {
  std::shared_ptr<Screen> screen = CurrentScreen();
  // Ids come topmost first, so with several desktop-type windows the uppermost wins.
  for (std::uint64_t id : screen->TopLevelWindowIds())
    if (screen->WindowTypeOf(id) == Screen::kWindowTypeDesktop) return ToHandle(id);
  return nullptr;
}

bool IsTaskbarWindow(HWND hwnd) {
  return IsScreenWindow(hwnd) && CurrentScreen()->WindowTypeOf(ToId(hwnd)) == Screen::kWindowTypeDock;
}

UINT_PTR SHAppBarMessage(DWORD /*message*/, APPBARDATA* /*data*/) { return FALSE; }

}  // namespace win
