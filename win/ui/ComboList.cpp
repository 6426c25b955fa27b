// A combo box's open list: placed at the field inside its monitor, the rows with the highlight,
// the scroll bar and the wheel when the items do not fit, and the pointer's picks. Keys reach the
// combo box (its thread's focus), which moves the highlight here.
#include "win/ui/ComboList.h"

#include <algorithm>

#include "win/display/Cursor.h"
#include "win/display/Monitors.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Text.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/ScrollBars.h"
#include "win/ui/WindowGeometry.h"

namespace win::detail {
namespace {

constexpr int kListBorder = 1;
constexpr int kListTextInset = 3;

}  // namespace

void ComboList::Register() {
  WNDCLASS wc;
  wc.lpfnWndProc = &ComboList::WindowProc;
  wc.lpszClassName = kComboListClass;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  RegisterClass(wc);
}

ComboList::ComboList(HWND combo, const ItemList& items, HFONT font, std::function<void(int)> end)
    : combo_(combo), items_(items), font_(font), end_(std::move(end)) {}

ComboList::~ComboList() {
  if (hwnd_ == nullptr) return;
  SetWindowLongPtr(hwnd_, GWLP_USERDATA, 0);  // its last messages find no list
  DestroyWindow(hwnd_);
}

bool ComboList::Open() {
  RECT field;
  if (!GetLayerWindowRect(combo_, &field)) return false;
  const int count = static_cast<int>(items_.items.size());
  RECT screen{0, 0, 1024, 768};
  MONITORINFOEX info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfo(MonitorFromWindow(combo_, MONITOR_DEFAULTTONEAREST), &info)) screen = info.rcMonitor;
  // Below the field; above it where there is more room there, cut to the room on that side.
  const int below = static_cast<int>(screen.bottom - field.bottom), above = static_cast<int>(field.top - screen.top);
  rows_ = std::clamp(count, 1, kComboListRows);
  const bool up = rows_ * kRowHeight + 2 * kListBorder > below && above > below;
  const int room = std::max(up ? above : below, 0);
  rows_ = std::clamp((room - 2 * kListBorder) / kRowHeight, 1, rows_);
  const int width = static_cast<int>(field.right - field.left), height = rows_ * kRowHeight + 2 * kListBorder;
  const int x = std::clamp<int>(static_cast<int>(field.left), static_cast<int>(screen.left),
                                std::max<int>(static_cast<int>(screen.left), static_cast<int>(screen.right) - width));
  const int y = up ? static_cast<int>(field.top) - height : static_cast<int>(field.bottom);
  hot_ = items_.Valid(items_.current) ? static_cast<int>(items_.current) : -1;
  scroll_.top = 0;
  if (hot_ >= 0) scroll_.Reveal(hot_, rows_);
  hwnd_ = CreateWindowEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kComboListClass, "", WS_POPUP | (count > rows_ ? WS_VSCROLL : 0),
                         x, y, width, height, combo_, 0, this);
  if (hwnd_ == nullptr) return false;
  Update();
  ShowWindow(hwnd_, SW_SHOWNA);
  return true;
}

bool ComboList::Key(WPARAM key) {
  const int to = scroll_.KeyTarget(key, hot_, static_cast<int>(items_.items.size()), rows_);
  if (to < 0) return false;
  Highlight(to);
  return true;
}

void ComboList::Highlight(int row) {
  scroll_.Reveal(row, rows_);
  hot_ = row;
  Update();
}

void ComboList::Refresh() {
  if (hot_ >= static_cast<int>(items_.items.size())) hot_ = -1;
  Update();
}

void ComboList::Update() {
  if (hwnd_ == nullptr) return;
  scroll_.Update(hwnd_, static_cast<int>(items_.items.size()), rows_, true);
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void ComboList::SetHot(int hot) {
  if (hot == hot_) return;
  hot_ = hot;
  InvalidateRect(hwnd_, nullptr, FALSE);
}

int ComboList::RowAt(POINT p) const {
  RECT client;
  GetClientRect(hwnd_, &client);
  if (p.x < client.left || p.x >= client.right || p.y < kListBorder || p.y >= client.bottom - kListBorder) return -1;
  const int row = scroll_.top + (static_cast<int>(p.y) - kListBorder) / kRowHeight;
  return row < static_cast<int>(items_.items.size()) ? row : -1;
}

void ComboList::Paint() {
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(hwnd_, &ps);
  if (hdc != nullptr) {
    RECT client;
    GetClientRect(hwnd_, &client);
    FillRect(hdc, client, GetSysColorBrush(COLOR_WINDOW));
    if (font_ != nullptr) SelectObject(hdc, font_);
    SetBkMode(hdc, TRANSPARENT);
    const int count = static_cast<int>(items_.items.size());
    for (int shown = 0; shown < rows_ && scroll_.top + shown < count; ++shown) {
      const int row = scroll_.top + shown;
      const RECT r{client.left + kListBorder, kListBorder + shown * kRowHeight, client.right - kListBorder,
                   kListBorder + (shown + 1) * kRowHeight};
      if (row == hot_) FillRect(hdc, r, GetSysColorBrush(COLOR_HIGHLIGHT));
      SetTextColor(hdc, GetSysColor(row == hot_ ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
      RECT text{r.left + kListTextInset, r.top, r.right - kListTextInset, r.bottom};
      DrawText(hdc, items_.items[static_cast<std::size_t>(row)].text.c_str(), -1, &text,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    FrameRect(hdc, client, GetSysColorBrush(COLOR_WINDOWFRAME));
  }
  EndPaint(hwnd_, &ps);
}

LRESULT ComboList::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    SetWindowLongPtr(hwnd, GWLP_USERDATA,
                     reinterpret_cast<LONG_PTR>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams));
  }
  auto* list = reinterpret_cast<ComboList*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (list == nullptr) return message == WM_ERASEBKGND ? TRUE : DefWindowProc(hwnd, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    list->hwnd_ = nullptr;  // its owner went, or the list closed
    return DefWindowProc(hwnd, message, wParam, lParam);
  }
  if (message == WM_NCCREATE) list->hwnd_ = hwnd;
  return list->Handle(message, wParam, lParam);
}

// The list may be destroyed inside end: it runs from a copy, and nothing of the list is touched
// after it.
void ComboList::Finish(int row) {
  const std::function<void(int)> end = end_;
  end(row);
}

// Pointer messages come in the window's coordinates, also from outside it: the display holds the
// pointer for the list while it is up.
LRESULT ComboList::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  switch (message) {
    case WM_ERASEBKGND:
      return TRUE;
    case WM_PAINT:
      Paint();
      return 0;
    case WM_MOUSEMOVE:
      if (const int row = RowAt(at); row >= 0) SetHot(row);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN: {
      RECT whole;
      GetLayerWindowRect(hwnd_, &whole);
      if (at.x < 0 || at.y < 0 || at.x >= whole.right - whole.left || at.y >= whole.bottom - whole.top) {
        Finish(-1);
        return 0;
      }
      if (const int row = RowAt(at); row >= 0) SetHot(row);
      return 0;
    }
    case WM_LBUTTONUP:
      // A release on a row picks it, also at the end of the press that opened the list; one
      // elsewhere (the field that opened it) leaves the list open.
      if (const int row = RowAt(at); row >= 0) Finish(row);
      return 0;
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
      scroll_.Scroll(message, wParam, rows_);
      Update();
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
    case WM_SYSCHAR:
      // The display's keys while the list holds the keyboard: the combo box's, as its focus's.
      return SendMessage(combo_, message, wParam, lParam);
    default:
      return DefWindowProc(hwnd_, message, wParam, lParam);
  }
}

}  // namespace win::detail
