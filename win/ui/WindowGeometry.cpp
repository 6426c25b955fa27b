// Places, sizes and visibility of the layer's windows, coordinate mapping and enumeration.
#include "win/ui/WindowGeometry.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/ScrollBars.h"
#include "win/ui/UiState.h"
#include "win/ui/Window.h"

namespace win {

using detail::State;
using detail::UiState;
using detail::Window;

namespace detail {
namespace {

// Places live in each window's frame.rect, a child's relative to its parent, and screen positions
// are summed up the parent chain on demand. Changes from the program come through ShowWindow and
// SetWindowPos, which edit the table under its lock, release it, then send messages, invalidate
// and notify the observer. Changes from the display come through PlaceFromDisplay, which posts
// instead of sending; a drag is finished later by AnswerSizing on the window's thread. No message
// is sent with the table locked, since a window procedure may call back in here.
std::mutex observerLock;
std::function<void(HWND)>& Observer() {
  static std::function<void(HWND)> observer;
  return observer;
}

}  // namespace

void InitFrame(WindowFrame& frame, int x, int y, int width, int height, bool child) {
  // Top-level windows without a place cascade from a fixed corner, as the platform's first one does.
  constexpr int kDefaultPlace = 64, kDefaultWidth = 640, kDefaultHeight = 480;
  // A default x decides for y too, whatever y the caller gave; a default width likewise decides
  // the height.
  if (x == CW_USEDEFAULT) x = y = child ? 0 : kDefaultPlace;
  if (width == CW_USEDEFAULT) {
    width = child ? 0 : kDefaultWidth;
    height = child ? 0 : kDefaultHeight;
  }
  // Clamping comes after the defaults are filled in and keeps the sums below far from overflow:
  // right and bottom reach 131070 at most.
  width = std::clamp(width, 0, 65535);
  height = std::clamp(height, 0, 65535);
  x = std::clamp(x, -65535, 65535);
  y = std::clamp(y, -65535, 65535);
  frame.rect = RECT{x, y, x + width, y + height};
  frame.update = RECT{0, 0, width, height};
  frame.erase = true;
}

namespace {
std::mutex windowMenuLock;
std::function<bool(HWND)> windowMenuHandler;  // guarded by windowMenuLock
}  // namespace

void SetWindowMenuHandler(std::function<bool(HWND)> handler) {
  std::lock_guard<std::mutex> guard(windowMenuLock);
  windowMenuHandler = std::move(handler);
}

bool ShowManagerWindowMenu(HWND hwnd) {
  std::function<bool(HWND)> handler;
  {
    std::lock_guard<std::mutex> guard(windowMenuLock);
    // The copy lets the handler run without the lock, so it may set another handler itself. Unlike
    // the frame observer, a replaced handler can therefore still be running after
    // SetWindowMenuHandler returns.
    handler = windowMenuHandler;
  }
  return handler && handler(hwnd);
}

void SetFrameObserver(std::function<void(HWND)> observer) {
  std::lock_guard<std::mutex> guard(observerLock);
  Observer() = std::move(observer);
}

void NotifyFrameChanged(HWND hwnd) {
  // Called under the observer's lock, so clearing the observer waits for calls under way and the
  // presenter can go right after. The observer never blocks.
  std::lock_guard<std::mutex> guard(observerLock);
  // The mutex is not recursive: an observer that came back to NotifyFrameChanged or
  // SetFrameObserver on this thread would lock up.
  if (Observer()) Observer()(hwnd);
}

}  // namespace detail

namespace {

// Under the lock: the window's top-left corner in screen coordinates.
bool ScreenOrigin(UiState& state, HWND hwnd, POINT& origin) {
  origin = POINT{};
  // Each level adds its offset: a child at (10, 20) in a top-level window at (100, 50) gives (110,
  // 70). Only reaching a window without a parent counts as success; if an ancestor is gone, the
  // result is false and origin holds a partial sum.
  for (Window* w = state.Find(hwnd); w != nullptr; w = state.Find(w->parent)) {
    origin.x += w->frame.rect.left;
    origin.y += w->frame.rect.top;
    if (w->parent == nullptr) return true;
  }
  return false;
}

// One hidden or dying ancestor hides everything below it, so the walk must reach a top-level
// window to answer true. The caller holds the table's lock.
bool VisibleLocked(UiState& state, HWND hwnd) {
  Window* w = state.Find(hwnd);
  if (w == nullptr) return false;
  for (; w != nullptr; w = state.Find(w->parent)) {
    if ((w->style & WS_VISIBLE) == 0 || w->destroying) return false;
    if (w->parent == nullptr) return true;
  }
  return false;
}

}  // namespace

BOOL ShowWindow(HWND hwnd, int command) {
  UiState& state = State();
  // Every command except SW_HIDE shows the window, the minimising ones included.
  bool was = false, show = command != SW_HIDE, wasIconic = false, iconic = false;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.FindOrFail(hwnd);
    if (w == nullptr) return FALSE;
    was = (w->style & WS_VISIBLE) != 0;
    wasIconic = w->frame.iconic;
    w->frame.iconic = command == SW_MINIMIZE || command == SW_SHOWMINIMIZED;
    if (command == SW_RESTORE || command == SW_SHOWNORMAL) w->frame.iconic = false;
    // Maximising is only a mark here: frame.rect keeps its size and no WM_SIZE follows from it.
    if (command == SW_MAXIMIZE) w->frame.maximized = true;
    if (command == SW_RESTORE || command == SW_SHOWNORMAL || w->frame.iconic) w->frame.maximized = false;
    iconic = w->frame.iconic;
  }
  // Sent before WS_VISIBLE changes, so the procedure still finds the old visibility while it
  // handles the message.
  if (was != show) SendMessage(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
  if (show && !was && (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) == 0) {
    // The least size a person may drag it to, for the display's window manager.
    MINMAXINFO info;
    SendMessage(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    std::lock_guard<std::mutex> guard(state.lock);
    // The window is looked up again because the procedure may have destroyed it. AnswerSizing
    // later reads minTrack as its lower limit; negative answers become 0, which means no limit.
    if (Window* w = state.Find(hwnd))
      w->minTrack = POINT{std::max<LONG>(info.ptMinTrackSize.x, 0), std::max<LONG>(info.ptMinTrackSize.y, 0)};
  }
  {
    std::lock_guard<std::mutex> guard(state.lock);
    // The pointer from the first block may be stale after the messages, so it is not reused. A
    // window that died meanwhile ends the call with its earlier visibility and no further
    // messages.
    Window* w = state.Find(hwnd);
    if (w == nullptr) return was ? TRUE : FALSE;
    w->style = show ? (w->style | WS_VISIBLE) : (w->style & ~WS_VISIBLE);
  }
  // Comes after the style change, so the window already counts as visible when its area is
  // invalidated.
  if (show && !was) InvalidateRect(hwnd, nullptr, TRUE);
  // Minimised, the client area is empty; restored, it has its size again.
  if (iconic && !wasIconic) {
    SendMessage(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
  } else if (wasIconic && !iconic && show) {
    RECT client{};
    GetClientRect(hwnd, &client);
    SendMessage(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right - client.left, client.bottom - client.top));
  }
  // A hidden child leaves its parent's picture: redraw what showed through.
  if (!show && was && GetParent(hwnd) != nullptr && (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) != 0)
    InvalidateRect(GetParent(hwnd), nullptr, TRUE);
  detail::NotifyFrameChanged(hwnd);
  return was ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
  UiState& state = State();
  bool moved = false, sized = false, restacked = false;
  RECT now;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.FindOrFail(hwnd);
    if (w == nullptr) return FALSE;
    // Only a top-level window with one of the two special handles gets here; other insertAfter
    // values change nothing. restacked records whether the bit really flipped, so a repeated
    // HWND_TOPMOST does not by itself notify the observer.
    if ((flags & SWP_NOZORDER) == 0 && w->parent == nullptr &&
        (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST)) {
      const DWORD ex = insertAfter == HWND_TOPMOST ? (w->exStyle | WS_EX_TOPMOST) : (w->exStyle & ~WS_EX_TOPMOST);
      restacked = ex != w->exStyle;
      w->exStyle = ex;
    }
    // Starting from the old rectangle makes moving and sizing independent. With {10, 10, 110, 60},
    // a move to (30, 40) alone gives {30, 40, 130, 90}; a width of 200 as well then makes right
    // 230, because the size is applied from the new corner.
    RECT r = w->frame.rect;
    if ((flags & SWP_NOMOVE) == 0) {
      x = std::clamp(x, -65535, 65535);
      y = std::clamp(y, -65535, 65535);
      r = RECT{x, y, x + (r.right - r.left), y + (r.bottom - r.top)};
    }
    if ((flags & SWP_NOSIZE) == 0) {
      r.right = r.left + std::clamp(width, 0, 65535);
      r.bottom = r.top + std::clamp(height, 0, 65535);
    }
    // Both comparisons need the old rectangle, so they come before it is overwritten. They use the
    // clamped values: asking for a width of -5 on a window already 0 wide is no size change.
    moved = r.left != w->frame.rect.left || r.top != w->frame.rect.top;
    sized = r.right - r.left != w->frame.rect.right - w->frame.rect.left ||
            r.bottom - r.top != w->frame.rect.bottom - w->frame.rect.top;
    w->frame.rect = r;
    now = r;
  }
  // MAKELPARAM keeps the low 16 bits of each value and GET_X_LPARAM restores the sign: -5 travels
  // as 65531 and reads back as -5.
  if (moved) SendMessage(hwnd, WM_MOVE, 0, MAKELPARAM(now.left, now.top));
  if (sized) SendMessage(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(now.right - now.left, now.bottom - now.top));
  if (sized && (flags & SWP_NOREDRAW) == 0) InvalidateRect(hwnd, nullptr, TRUE);
  if ((moved || sized) && (flags & SWP_NOREDRAW) == 0 && GetParent(hwnd) != nullptr &&
      (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) != 0)
    InvalidateRect(GetParent(hwnd), nullptr, TRUE);
  // ShowWindow runs after the new place is stored and its messages are sent, so the window appears
  // where it belongs. It also notifies the observer itself.
  if ((flags & SWP_SHOWWINDOW) != 0) ShowWindow(hwnd, SW_SHOWNA);
  if ((flags & SWP_HIDEWINDOW) != 0) ShowWindow(hwnd, SW_HIDE);
  if (moved || sized || restacked || (flags & SWP_FRAMECHANGED) != 0) detail::NotifyFrameChanged(hwnd);
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  // SWP_NOZORDER keeps the null insertAfter from being looked at. Without repaint only the
  // invalidation is dropped; WM_MOVE and WM_SIZE still go out.
  return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  if (w == nullptr || rect == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Shown scroll bars take their strip from the client area.
  const int bar = kScrollBarThickness;
  *rect = RECT{0, 0, std::max(0, w->frame.rect.right - w->frame.rect.left - (w->frame.bars[SB_VERT].shown ? bar : 0)),
               std::max(0, w->frame.rect.bottom - w->frame.rect.top - (w->frame.bars[SB_HORZ].shown ? bar : 0))};
  return TRUE;
}

BOOL GetLayerWindowRect(HWND hwnd, RECT* rect) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  POINT origin;
  // ScreenOrigin also fails when an ancestor is gone, so a live child can still get FALSE here.
  if (w == nullptr || rect == nullptr || !ScreenOrigin(state, hwnd, origin)) return FALSE;
  *rect = RECT{origin.x, origin.y, origin.x + (w->frame.rect.right - w->frame.rect.left),
               origin.y + (w->frame.rect.bottom - w->frame.rect.top)};
  return TRUE;
}

namespace {
// The last frame given to a captioned window: SetManagerFrame stores it, and GetManagerFrame uses
// it as an estimate for captioned windows that have none of their own yet.
RECT g_captionedFrame{};  // guarded by the window table's lock
}  // namespace

BOOL GetManagerFrame(HWND hwnd, RECT* widths) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  if (w == nullptr || widths == nullptr || w->parent != nullptr) return FALSE;
  // WS_CAPTION consists of more than one bit, so the test below compares with the whole mask; a
  // window with just a border does not pass.
  if (w->managerFramed) *widths = w->managerFrame;
  else *widths = (w->style & WS_CAPTION) == WS_CAPTION ? g_captionedFrame : RECT{};
  return TRUE;
}

bool IsLayerWindowVisible(HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return VisibleLocked(state, hwnd);
}

BOOL IsIconic(HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  return w != nullptr && w->frame.iconic ? TRUE : FALSE;
}

BOOL IsZoomed(HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  return w != nullptr && w->frame.maximized ? TRUE : FALSE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  POINT origin;
  if (point == nullptr || !ScreenOrigin(state, hwnd, origin)) return FALSE;
  // No frame lies inside frame.rect, so the window's corner is also its client origin: client (5,
  // 5) in a window at screen (110, 70) becomes (115, 75).
  point->x += origin.x;
  point->y += origin.y;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  POINT origin;
  if (point == nullptr || !ScreenOrigin(state, hwnd, origin)) return FALSE;
  point->x -= origin.x;
  point->y -= origin.y;
  return TRUE;
}

HWND ChildWindowFromPointDeep(HWND hwnd, POINT point) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  if (w == nullptr) return nullptr;
  // Right and bottom edges are exclusive: in a window 100 wide, x = 99 is inside and x = 100 is
  // outside.
  if (point.x < 0 || point.y < 0 || point.x >= w->frame.rect.right - w->frame.rect.left ||
      point.y >= w->frame.rect.bottom - w->frame.rect.top)
    return nullptr;
  // Each pass goes one level down, with point always relative to the current hwnd. Point (30, 40)
  // hits a child at {20, 30, 120, 80} and becomes (10, 10) for the search among that child's own
  // children. The loop ends at the first window with no child under the point.
  for (;;) {
    HWND hit = nullptr;
    // The last child in table order is drawn on top: it wins.
    for (auto& [key, child] : state.windows) {
      if (child.parent != hwnd || child.destroying || (child.style & WS_VISIBLE) == 0) continue;
      const RECT& r = child.frame.rect;
      if (point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom) hit = child.handle;
    }
    if (hit == nullptr) return hwnd;
    // Cannot fail: hit was found in the table under the lock still held.
    Window* c = state.Find(hit);
    point.x -= c->frame.rect.left;
    point.y -= c->frame.rect.top;
    hwnd = hit;
  }
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam) {
  if (callback == nullptr) return FALSE;
  // The handles are collected first so that the callback runs without the lock and may create or
  // destroy windows. Those made meanwhile are not visited, and the IsWindow check skips those that
  // died.
  std::vector<HWND> list;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    for (auto& [key, w] : state.windows)
      if (w.parent == nullptr && !w.destroying) list.push_back(w.handle);
  }
  for (HWND h : list) {
    if (IsWindow(h) && !callback(h, lParam)) break;
  }
  return TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM lParam) {
  if (callback == nullptr) return FALSE;
  std::vector<HWND> list;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // A queue gives the level order: with children A and B, and A1 inside A, the list becomes A,
    // B, A1. A window being destroyed is never queued, so its descendants are left out too. A null
    // parent matches the top-level windows and so lists them with all their descendants.
    std::vector<HWND> pending{parent};
    while (!pending.empty()) {
      HWND p = pending.front();
      pending.erase(pending.begin());
      for (auto& [key, w] : state.windows) {
        if (w.parent != p || w.destroying) continue;
        list.push_back(w.handle);
        pending.push_back(w.handle);
      }
    }
  }
  for (HWND h : list) {
    if (IsWindow(h) && !callback(h, lParam)) break;
  }
  return TRUE;
}

}  // namespace win

namespace win::detail {

void PlaceFromDisplay(HWND hwnd, const RECT& rect, bool dragged) {
  bool moved = false, sized = false;
  WPARAM edge = 0;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.Find(hwnd);
    if (w == nullptr || w->parent != nullptr || w->destroying) return;
    // A copy, because the comparisons further down still need the old edges after frame.rect is
    // replaced.
    const RECT old = w->frame.rect;
    moved = old.left != rect.left || old.top != rect.top;
    sized = old.right - old.left != rect.right - rect.left || old.bottom - old.top != rect.bottom - rect.top;
    w->frame.rect = rect;
    // One edge of each direction at most moved: the edge or corner a person drags.
    const bool left = old.left != rect.left, right = old.right != rect.right;
    const bool top = old.top != rect.top, bottom = old.bottom != rect.bottom;
    // If both opposite edges moved, no single edge was dragged; edge stays 0 and the plain WM_SIZE
    // path is taken. Otherwise a size change means at least one edge differs, so the table gives a
    // nonzero value.
    if (dragged && sized && !(left && right) && !(top && bottom)) {
      static constexpr WPARAM kEdges[3][3] = {{0, WMSZ_TOP, WMSZ_BOTTOM},
                                              {WMSZ_LEFT, WMSZ_TOPLEFT, WMSZ_BOTTOMLEFT},
                                              {WMSZ_RIGHT, WMSZ_TOPRIGHT, WMSZ_BOTTOMRIGHT}};
      // The row is the horizontal edge, the column the vertical one. From {100, 100, 500, 400} to
      // {80, 100, 500, 430}, left and bottom moved: row 1, column 2, WMSZ_BOTTOMLEFT.
      edge = kEdges[left ? 1 : right ? 2 : 0][top ? 1 : bottom ? 2 : 0];
    }
  }
  if (moved) PostMessage(hwnd, WM_MOVE, 0, MAKELPARAM(rect.left, rect.top));
  // For a drag, WM_SIZE and the invalidation are left to AnswerSizing, because the window may
  // still answer with another size.
  if (sized && edge != 0) {
    PostMessage(hwnd, kSizedByDisplay, edge, 0);  // WM_SIZING, then WM_SIZE, on the window's thread
  } else if (sized) {
    PostMessage(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(rect.right - rect.left, rect.bottom - rect.top));
    InvalidateRect(hwnd, nullptr, TRUE);
  }
}

bool SetManagerFrame(HWND hwnd, const RECT& widths) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  if (w == nullptr || w->parent != nullptr) return false;
  // Widths without a top part do not replace the shared estimate; they are still stored for this
  // window below.
  if ((w->style & WS_CAPTION) == WS_CAPTION && widths.top > 0) g_captionedFrame = widths;
  // The first report counts as a change even when all widths are 0, since the window had no frame
  // of its own before.
  const bool changed = !w->managerFramed || !(w->managerFrame == widths);
  w->managerFrame = widths;
  w->managerFramed = true;
  return changed;
}

void AnswerSizing(HWND hwnd, WPARAM edge) {
  RECT now;
  // Reads the place as it is now, not as it was when the message was posted, so a drag that has
  // gone on since is answered from its latest rectangle.
  if (!GetLayerWindowRect(hwnd, &now)) return;
  // asked starts as a copy, so a window that ignores WM_SIZING leaves it equal to now and the
  // display's place stands.
  RECT asked = now;
  SendMessage(hwnd, WM_SIZING, edge, reinterpret_cast<LPARAM>(&asked));
  // Never below the least size the window manager holds to (else the two would answer each other
  // for good); the dragged edges give way.
  POINT least{};
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (Window* w = state.Find(hwnd)) least = w->minTrack;
  }
  const bool leftEdge = edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT;
  const bool topEdge = edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT;
  // With a least width of 200, an answer from 350 to 500 becomes 300 to 500 when a left edge is
  // dragged, and 350 to 550 otherwise. The side opposite the dragged one stays put.
  if (asked.right - asked.left < least.x) {
    if (leftEdge) asked.left = asked.right - least.x;
    else asked.right = asked.left + least.x;
  }
  if (asked.bottom - asked.top < least.y) {
    if (topEdge) asked.top = asked.bottom - least.y;
    else asked.bottom = asked.top + least.y;
  }
  if (!(asked == now)) {
    // The window's answer replaces the display's place; the presenter gives it to X.
    SetWindowPos(hwnd, nullptr, asked.left, asked.top, asked.right - asked.left, asked.bottom - asked.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    return;
  }
  // The display's size was accepted, so the window now gets the WM_SIZE and repaint that
  // PlaceFromDisplay held back.
  SendMessage(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(now.right - now.left, now.bottom - now.top));
  InvalidateRect(hwnd, nullptr, TRUE);
}

HWND KeyboardTarget(HWND top) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(top);
  if (w == nullptr) return nullptr;
  // Read under the table's lock, the same one SetFocus holds when it writes the field.
  HWND focus = w->queue->focus;
  // The walk goes up from the focus window. If it never meets top, because there is no focus or it
  // lies in another top-level window of the thread, the input goes to top itself.
  for (Window* f = state.Find(focus); f != nullptr; f = state.Find(f->parent))
    if (f->handle == top) return focus;
  return top;
}

HWND TopLevelOf(HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // A chain that breaks at a dead ancestor gives null as well.
  for (Window* w = state.Find(hwnd); w != nullptr; w = state.Find(w->parent))
    if (w->parent == nullptr) return w->handle;
  return nullptr;
}

}  // namespace win::detail
