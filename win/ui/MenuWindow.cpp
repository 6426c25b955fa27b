// Popup menus drawn on the display: one window per open level (the presenter shows them above
// everything, holding pointer and keyboard), items with their states, owner-drawn items drawn by
// the owner, and the keys and pointer of the platform's menus.
#include "win/ui/MenuWindow.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "win/display/Cursor.h"
#include "win/display/Keys.h"
#include "win/display/Monitors.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Shapes.h"
#include "win/gdi/Text.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/WindowGeometry.h"

namespace win::detail {
namespace {

// TrackDrawnPopup keeps a Tracker on the stack and runs a modal loop until the tracker is closed
// or the caller's test ends it. The tracker holds a stack of Levels: keys go to the deepest, while
// the pointer can reach an earlier one and close those above it. Opening a level copies the menu's
// entries, measures them into rectangles, places the window and pushes it; painting and hit
// testing then share those rectangles. Each window holds a bare pointer to its Level, so the
// window must go before the Level is freed.
constexpr int kItemHeight = 22;
constexpr int kSeparatorHeight = 9;
constexpr int kGutter = 24;      // the check mark's column
constexpr int kArrowColumn = 20;  // a submenu's arrow
constexpr int kBorder = 2;
constexpr int kMinWidth = 120;

// One open popup. items and rects run in parallel, one rectangle per entry, so an index found in
// one is valid in the other. items is a copy taken at opening, so later changes to the menu do not
// show in a level already open.
struct Level {
  HMENU menu = nullptr;
  HWND owner = nullptr;
  HWND hwnd = nullptr;
  std::vector<MenuEntry> items;
  std::vector<RECT> rects;  // client coordinates
  SIZE size{0, 0};
  // Index of the highlighted item, -1 when there is none.
  int hot = -1;
};

bool Separator(const MenuEntry& e) { return (e.flags & MF_SEPARATOR) != 0; }
bool Greyed(const MenuEntry& e) { return (e.flags & (MF_GRAYED | MF_DISABLED)) != 0; }
bool Popup(const MenuEntry& e) { return (e.flags & MF_POPUP) != 0; }
bool OwnerDrawn(const MenuEntry& e) { return (e.flags & MF_OWNERDRAW) != 0; }

std::string Before(const std::string& text, char c) { return text.substr(0, text.find(c)); }
std::string After(const std::string& text, char c) {
  const std::size_t at = text.find(c);
  return at == std::string::npos ? std::string() : text.substr(at + 1);
}

// Gives the lower-case character after the first single '&', or 0 when there is none. A doubled
// '&' is a literal one and is skipped whole, so "A && &B" gives 'b'; an '&' at the very end is
// ignored.
char Mnemonic(const std::string& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '&' && text[i + 1] == '&') {
      ++i;
    } else if (text[i] == '&') {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
    }
  }
  return 0;
}

// Stacks the items downwards from the border and makes the window as wide as the widest one. A
// text item, a separator and a text item get the rows 2-24, 24-33 and 33-55, for a total height of
// 57.
void Measure(Level& level) {
  const HDC hdc = CreateCompatibleDC(nullptr);
  int width = kMinWidth, y = kBorder;
  for (const MenuEntry& e : level.items) {
    int w = 0, h = kItemHeight;
    if (Separator(e)) {
      h = kSeparatorHeight;
    } else if (OwnerDrawn(e)) {
      MEASUREITEMSTRUCT measure{ODT_MENU, 0, e.id, 0, 0, e.data};
      SendMessage(level.owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure));
      // The owner's answer is clamped while still unsigned, so a zero or huge size can neither
      // collapse the item nor turn negative in the cast to int.
      w = static_cast<int>(std::min<UINT>(std::max<UINT>(measure.itemWidth, 1), 4096));
      h = static_cast<int>(std::min<UINT>(std::max<UINT>(measure.itemHeight, 1), 512));
    } else {
      RECT left{0, 0, 0, 0};
      const std::string label = Before(e.text, '\t');
      DrawText(hdc, label.c_str(), -1, &left, DT_CALCRECT | DT_SINGLELINE);
      SIZE right{0, 0};
      const std::string keys = After(e.text, '\t');
      if (!keys.empty()) GetTextExtentPoint32(hdc, keys.c_str(), static_cast<int>(keys.size()), &right);
      // A label 60 wide with shortcut text 40 wide takes 24 + 60 + (40 + 24) + 20 = 168, and the
      // two borders make the window 172. Without shortcut text its gap is dropped too.
      w = kGutter + left.right + (right.cx > 0 ? right.cx + 24 : 0) + kArrowColumn;
    }
    width = std::max(width, w + 2 * kBorder);
    level.rects.push_back(RECT{kBorder, y, 0, y + h});
    y += h;
  }
  DeleteDC(hdc);
  // The right edges wait until here because the final width is known only after the last item is
  // measured.
  for (RECT& r : level.rects) r.right = width - kBorder;
  level.size = SIZE{width, y + kBorder};
}

void PaintItem(HDC hdc, const Level& level, std::size_t i) {
  const MenuEntry& e = level.items[i];
  const RECT r = level.rects[i];
  const bool hot = static_cast<int>(i) == level.hot;
  if (OwnerDrawn(e)) {
    UINT state = (hot ? ODS_SELECTED : 0u) | (Greyed(e) ? ODS_GRAYED : 0u) | ((e.flags & MF_CHECKED) != 0 ? ODS_CHECKED : 0u);
    // For a menu item the window handle field carries the menu handle, as the platform's
    // owner-draw convention has it.
    DRAWITEMSTRUCT draw{ODT_MENU, 0, e.id, ODA_DRAWENTIRE, state, reinterpret_cast<HWND>(level.menu), hdc, r, e.data};
    SendMessage(level.owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw));
    return;
  }
  FillRect(hdc, r, GetSysColorBrush(hot && !Separator(e) ? COLOR_HIGHLIGHT : COLOR_BTNFACE));
  if (Separator(e)) {
    RECT line{r.left + 4, (r.top + r.bottom) / 2, r.right - 4, (r.top + r.bottom) / 2 + 1};
    FillRect(hdc, line, GetSysColorBrush(COLOR_BTNSHADOW));
    return;
  }
  SetBkMode(hdc, TRANSPARENT);
  // Grey wins over highlight: a greyed item can be hot and gets the highlight background, but
  // keeps its grey text.
  SetTextColor(hdc, GetSysColor(Greyed(e) ? COLOR_GRAYTEXT : hot ? COLOR_HIGHLIGHTTEXT : COLOR_BTNTEXT));
  if ((e.flags & MF_CHECKED) != 0) {
    RECT mark{r.left, r.top, r.left + kGutter, r.bottom};
    DrawText(hdc, "\xE2\x9C\x93", -1, &mark, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
  RECT text{r.left + kGutter, r.top, r.right - kArrowColumn, r.bottom};
  DrawText(hdc, Before(e.text, '\t').c_str(), -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  const std::string keys = After(e.text, '\t');
  if (!keys.empty()) DrawText(hdc, keys.c_str(), -1, &text, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if (Popup(e)) {
    RECT arrow{r.right - kArrowColumn, r.top, r.right, r.bottom};
    DrawText(hdc, "\xE2\x96\xB8", -1, &arrow, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
}

LRESULT MenuWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    // The Level passed to CreateWindowEx is stored at WM_NCCREATE. A message arriving earlier
    // finds null below and falls through to DefWindowProc.
    SetWindowLongPtr(hwnd, GWLP_USERDATA,
                     reinterpret_cast<LONG_PTR>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams));
  }
  const auto* level = reinterpret_cast<const Level*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  // Erasing is skipped because WM_PAINT fills the whole client area itself, which avoids a flash
  // between the two.
  if (message == WM_ERASEBKGND) return TRUE;
  if (message == WM_PAINT && level != nullptr) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    FillRect(hdc, client, GetSysColorBrush(COLOR_BTNFACE));
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
    for (std::size_t i = 0; i < level->items.size(); ++i) PaintItem(hdc, *level, i);
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

void RegisterMenuClass() {
  // The static initializer registers the class once per process, on first use, even when several
  // threads open menus.
  static const ATOM atom = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = MenuWindowProc;
    wc.lpszClassName = kMenuClass;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    return RegisterClass(wc);
  }();
  (void)atom;
}

class Tracker {
 public:
  Tracker(HWND owner, UINT flags, bool notify, const std::function<void(UINT)>& choose)
      : owner_(owner), flags_(flags), notify_(notify), choose_(choose) {}
  ~Tracker() {
    while (!levels_.empty()) CloseLevel();
  }

  // Opens a level for menu with its top left at `at` (moved to stay inside the monitor); beside
  // is the item that opened a submenu (screen coordinates), empty for the first level.
  void Open(HMENU menu, POINT at, const RECT* beside) {
    auto level = std::make_unique<Level>();
    level->menu = menu;
    level->owner = owner_;
    level->items = MenuEntries(menu);
    Measure(*level);
    const SIZE size = level->size;
    HMONITOR monitor = MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST);
    MONITORINFOEX info{};
    info.cbSize = sizeof info;
    RECT screen{0, 0, 1024, 768};
    if (GetMonitorInfo(monitor, &info)) screen = info.rcMonitor;
    int x = at.x, y = at.y;
    if (beside == nullptr) {
      if ((flags_ & TPM_RIGHTALIGN) != 0) x -= size.cx;
      else if ((flags_ & TPM_CENTERALIGN) != 0) x -= size.cx / 2;
      if ((flags_ & TPM_BOTTOMALIGN) != 0) y -= size.cy;
      else if ((flags_ & TPM_VCENTERALIGN) != 0) y -= size.cy / 2;
      // With the screen's right edge at 1024, a menu 172 wide opened at 1000 would end at 1172, so
      // it moves to 828 and ends at the point instead.
      if (x + size.cx > screen.right) x = std::max<int>(at.x - size.cx, screen.left);  // flips left
      if (y + size.cy > screen.bottom) y = std::max<int>(at.y - size.cy, screen.top);  // flips up
    } else {
      x = beside->right;
      // Raised by the border so that the submenu's first row lines up with the item that opened
      // it.
      y = beside->top - kBorder;
      if (x + size.cx > screen.right) x = beside->left - size.cx;  // opens on the left instead
      if (y + size.cy > screen.bottom) y = screen.bottom - size.cy;
    }
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. A popup larger than the monitor therefore starts at its left or top edge.
    x = std::clamp<int>(x, screen.left, std::max<int>(screen.left, screen.right - size.cx));
    y = std::clamp<int>(y, screen.top, std::max<int>(screen.top, screen.bottom - size.cy));
    RegisterMenuClass();
    level->hwnd = CreateWindowEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kMenuClass, "", WS_POPUP, x, y, size.cx, size.cy,
                                 owner_, 0, level.get());
    // A level is pushed only once its window exists. If the first one fails, levels_ stays empty
    // and Closed reports true; if a submenu fails, its parent stays the deepest level.
    if (level->hwnd == nullptr) return;
    // Shown without activation, because the owner turning inactive dismisses the menu.
    ShowWindow(level->hwnd, SW_SHOWNA);
    levels_.push_back(std::move(level));
  }

  bool Closed() const { return closed_ || levels_.empty(); }

  // Takes the messages of the menu's windows and every key while the menu is up.
  bool Handle(MSG& msg) {
    if (msg.hwnd == owner_ && msg.message == WM_ACTIVATE && LOWORD(msg.wParam) == WA_INACTIVE) {
      Dismiss();  // the owner lost the focus
      return false;
    }
    if (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) {
      Key(static_cast<UINT>(msg.wParam));
      return true;
    }
    if (msg.message == WM_CHAR || msg.message == WM_SYSCHAR) {
      Letter(static_cast<unsigned>(msg.wParam));
      return true;
    }
    if (msg.message == WM_KEYUP || msg.message == WM_SYSKEYUP) return true;
    const bool pointer = msg.message == WM_MOUSEMOVE || msg.message == WM_LBUTTONDOWN || msg.message == WM_LBUTTONUP ||
                         msg.message == WM_RBUTTONDOWN || msg.message == WM_RBUTTONUP;
    if (!pointer || !Ours(msg.hwnd)) return false;
    POINT at{GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam)};
    // Converted to screen coordinates because the window that gets the message need not be the
    // level under the pointer.
    ClientToScreen(msg.hwnd, &at);
    Pointer(msg.message, at);
    return true;
  }

 private:
  bool Ours(HWND hwnd) const {
    return std::any_of(levels_.begin(), levels_.end(), [hwnd](const auto& l) { return l->hwnd == hwnd; });
  }

  void Dismiss() {
    closed_ = true;
    // Setting closed_ does not wake a loop waiting for a message, so an empty one is posted.
    PostThreadMessage(GetCurrentThreadId(), WM_NULL, 0, 0);  // the loop sees it
  }

  void Choose(UINT id) {
    // The callback runs while the levels are still open; the windows go later, when the Tracker is
    // destroyed.
    choose_(id);
    Dismiss();
  }

  void CloseLevel() {
    // The window goes first, since its procedure reads the Level that pop_back frees.
    if (levels_.back()->hwnd != nullptr) DestroyWindow(levels_.back()->hwnd);
    levels_.pop_back();
  }

  void SetHot(Level& level, int hot) {
    if (level.hot == hot) return;
    level.hot = hot;
    InvalidateRect(level.hwnd, nullptr, FALSE);
  }

  // Opens the submenu of the hot item of the deepest level; selectFirst for the keyboard.
  void OpenSubmenu(bool selectFirst) {
    // This reference survives the push in Open: the vector holds pointers, so growing it does not
    // move the Level.
    Level& level = *levels_.back();
    if (level.hot < 0 || !Popup(level.items[level.hot]) || Greyed(level.items[level.hot])) return;
    HMENU sub = level.items[level.hot].submenu;
    // Sent before Open reads the entries, so that changes the owner makes to the submenu in its
    // handler are shown.
    if (notify_) SendMessage(owner_, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(sub), level.hot);
    RECT item = level.rects[level.hot];
    POINT topLeft{item.left, item.top}, bottomRight{item.right, item.bottom};
    ClientToScreen(level.hwnd, &topLeft);
    ClientToScreen(level.hwnd, &bottomRight);
    // Widened by the border on both sides to reach the parent window's outer edges, so the submenu
    // opens flush against it on either side.
    const RECT beside{topLeft.x - kBorder, topLeft.y, bottomRight.x + kBorder, bottomRight.y};
    Open(sub, POINT{beside.right, beside.top}, &beside);
    // The menu is compared because Open may have failed; the parent would then still be the
    // deepest level and its highlight must not move.
    if (selectFirst && levels_.back()->menu == sub) Move(*levels_.back(), +1);
  }

  // The next item that is not a separator, wrapping around.
  void Move(Level& level, int step) {
    const int n = static_cast<int>(level.items.size());
    int at = level.hot;
    for (int tries = 0; tries < n; ++tries) {
      // With no hot item it starts at the first or last one, depending on direction. Adding n
      // keeps the remainder positive: from 0 of 3, a step of -1 gives 2. At most n tries are made,
      // so an empty or all-separator menu ends the loop unchanged.
      at = at < 0 ? (step > 0 ? 0 : n - 1) : (at + step + n) % n;
      if (!Separator(level.items[at])) {
        SetHot(level, at);
        return;
      }
    }
  }

  void Activate(Level& level, bool byKeyboard) {
    if (level.hot < 0) return;
    const MenuEntry& e = level.items[level.hot];
    // Greyed items can be highlighted, but activating one does nothing and leaves the menu open.
    if (Separator(e) || Greyed(e)) return;
    if (Popup(e)) {
      while (levels_.back().get() != &level) CloseLevel();
      OpenSubmenu(byKeyboard);
      return;
    }
    Choose(e.id);
  }

  void Key(UINT vk) {
    Level& level = *levels_.back();
    switch (vk) {
      case VK_DOWN: Move(level, +1); break;
      case VK_UP: Move(level, -1); break;
      // Clearing the highlight first makes Move start from the end of the list rather than from
      // the current item.
      case VK_HOME: SetHot(level, -1); Move(level, +1); break;
      case VK_END: SetHot(level, -1); Move(level, -1); break;
      case VK_RIGHT: OpenSubmenu(true); break;
      case VK_LEFT:
        if (levels_.size() > 1) CloseLevel();
        break;
      case VK_ESCAPE:
        if (levels_.size() > 1) CloseLevel(); else Dismiss();
        break;
      case VK_RETURN: Activate(level, true); break;
      default: break;
    }
  }

  // A mnemonic: the only item with the letter is chosen (or opened); several take turns.
  void Letter(unsigned code) {
    // Control codes such as Enter (13) and Escape (27) are left to Key. The lower bound also keeps
    // 0, Mnemonic's answer for no letter, from matching.
    if (code > 0x7F || code < 0x20) return;
    const char letter = static_cast<char>(std::tolower(static_cast<int>(code)));
    Level& level = *levels_.back();
    std::vector<int> matches;
    for (std::size_t i = 0; i < level.items.size(); ++i)
      if (!Separator(level.items[i]) && !OwnerDrawn(level.items[i]) && Mnemonic(level.items[i].text) == letter)
        matches.push_back(static_cast<int>(i));
    if (matches.empty()) return;
    if (matches.size() == 1) {
      SetHot(level, matches[0]);
      Activate(level, true);
      return;
    }
    // matches is in ascending order, as upper_bound needs. With matches 1 and 4, hot 1 goes to 4,
    // hot 4 wraps to 1, and no hot item (-1) goes to 1.
    auto next = std::upper_bound(matches.begin(), matches.end(), level.hot);
    SetHot(level, next == matches.end() ? matches.front() : *next);
  }

  void Pointer(UINT message, POINT at) {
    // The deepest level under the pointer, and its item.
    for (std::size_t d = levels_.size(); d-- > 0;) {
      Level& level = *levels_[d];
      POINT local = at;
      ScreenToClient(level.hwnd, &local);
      RECT client{0, 0, level.size.cx, level.size.cy};
      // Edges are half-open, so adjoining rows never both claim a point. Levels may overlap, and
      // searching from the deepest lets the submenu win.
      if (local.x < client.left || local.x >= client.right || local.y < client.top || local.y >= client.bottom) continue;
      int item = -1;
      for (std::size_t i = 0; i < level.rects.size(); ++i) {
        const RECT& r = level.rects[i];
        if (local.x >= r.left && local.x < r.right && local.y >= r.top && local.y < r.bottom) item = static_cast<int>(i);
      }
      if (item >= 0 && Separator(level.items[item])) item = -1;
      if (message == WM_MOUSEMOVE) {
        // Moving back onto the item whose submenu is open changes nothing, so that submenu stays
        // up.
        if (item == level.hot) return;
        while (levels_.size() > d + 1) CloseLevel();
        SetHot(level, item);
        OpenSubmenu(false);  // hovering a submenu's item opens it
      } else if (message == WM_LBUTTONUP || message == WM_RBUTTONUP) {
        // The release chooses, not the press, and either button will do. Popup items are left out
        // because hovering has already opened them.
        if (item >= 0 && !Popup(level.items[item])) {
          SetHot(level, item);
          Activate(level, false);
        }
      }
      return;
    }
    // Outside every level: a press closes the menu with no command.
    if (message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN) Dismiss();
  }

  HWND owner_;
  UINT flags_;
  bool notify_;
  std::function<void(UINT)> choose_;
  std::vector<std::unique_ptr<Level>> levels_;
  bool closed_ = false;
};

}  // namespace

void TrackDrawnPopup(HMENU menu, UINT flags, POINT at, HWND owner, bool notify, const std::function<bool()>& ended,
                     const std::function<void(UINT)>& choose) {
  // The tracker's destructor closes the levels still open, whichever way the loop ends.
  Tracker tracker(owner, flags, notify, choose);
  tracker.Open(menu, at, nullptr);
  RunModalLoop([&] { return tracker.Closed() || ended(); }, [&](MSG& msg) { return tracker.Handle(msg); });
}

}  // namespace win::detail
