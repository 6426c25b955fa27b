// The tooltip popup and the hover timing: the first tip after the pointer rested on a tool, the
// next ones at once while the pointer goes from tool to tool, none after a click until another tool.
#include "win/ui/TipWindow.h"

#include <algorithm>
#include <utility>

#include "win/display/Cursor.h"
#include "win/display/Monitors.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/DrawTypes.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Text.h"
#include "win/ui/BalloonWindow.h"
#include "win/ui/CommonControls.h"
#include "win/ui/MouseTrack.h"
#include "win/ui/Paint.h"
#include "win/ui/Timer.h"
#include "win/ui/WindowGeometry.h"

namespace win::detail {
namespace {

// Draws tips in a popup and decides when it comes and goes. The owner's messages drive HoverTip:
// Move, Leave and Press record what the pointer does, the show timer or a warm move leads to Show,
// and Show asks the text callback and hands the result to ShowTipPopup. The popup keeps its text
// as its window text, which painting and ShownText read back. The timers belong to the owner's
// window, so the owner must pass its WM_TIMER on to Timer.
constexpr int kPadX = 5, kPadY = 3;
constexpr int kMaxTipChars = 1024;

std::string TextOfPopup(HWND hwnd) {
  char text[kMaxTipChars];
  GetWindowText(hwnd, text, sizeof text);
  return text;
}

LRESULT TipProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      // Reports the background as erased; WM_PAINT lays the tip's face over the client area.
      return TRUE;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      if (dc == nullptr) return 0;
      RECT all;
      GetClientRect(hwnd, &all);
      PaintTipFace(dc, all);
      HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
      RECT text{kPadX, 0, all.right - kPadX, all.bottom};
      DrawText(dc, TextOfPopup(hwnd).c_str(), -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
      SelectObject(dc, old);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
      // The popup hides itself here without telling its HoverTip, which is why Shown asks the
      // window and keeps no flag.
      ShowWindow(hwnd, SW_HIDE);
      return 0;
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

// DT_CALCRECT sizes the rectangle and draws nothing. The font must be the one TipProc paints with,
// or the text would not fit: text of 60 by 13 pixels gives a popup of 70 by 19.
SIZE Measure(const std::string& text) {
  const HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  RECT r{0, 0, 0, 0};
  DrawText(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
  DeleteDC(dc);
  return SIZE{r.right + 2 * kPadX, r.bottom + 2 * kPadY};
}

}  // namespace

HWND ShowTipPopup(HWND popup, const std::string& text, POINT at) {
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = &TipProc;
    wc.lpszClassName = TOOLTIPS_CLASS;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    return RegisterClass(wc) != 0;
  }();
  if (!registered) return nullptr;
  RECT screen{0, 0, 1024, 768};
  MONITORINFOEX info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfo(MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &info)) screen = info.rcMonitor;
  SIZE size = Measure(text);
  size.cx = std::min<int>(size.cx, screen.right - screen.left);
  // Below and right of the pointer; above it where the monitor ends below, and kept inside.
  int x = at.x + kTipRightOfPointer, y = at.y + kTipBelowPointer;
  // With the monitor's bottom at 768, the pointer at 750 and a height of 19, y is 770 and the tip
  // would end at 789, so it goes to 729.
  if (y + size.cy > screen.bottom) y = at.y - size.cy - 2;
  // std::clamp needs an upper bound not below the lower one; the max keeps that even for a popup
  // larger than the monitor.
  x = std::clamp<int>(x, screen.left, std::max<int>(screen.left, screen.right - size.cx));
  y = std::clamp<int>(y, screen.top, std::max<int>(screen.top, screen.bottom - size.cy));
  if (popup == nullptr || !IsWindow(popup)) {
    popup = CreateWindowEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, TOOLTIPS_CLASS, text.c_str(), WS_POPUP, x, y, size.cx,
                           size.cy, nullptr, 0, nullptr);
    if (popup == nullptr) return nullptr;
  } else {
    SetWindowText(popup, text.c_str());
    SetWindowPos(popup, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(popup, SW_SHOWNA);
  InvalidateRect(popup, nullptr, FALSE);
  return popup;
}

HoverTip::HoverTip(HWND owner, std::function<std::string(int)> text) : owner_(owner), text_(std::move(text)) {}

HoverTip::~HoverTip() {
  KillTimer(owner_, kTipShowTimer);
  KillTimer(owner_, kTipPopTimer);
  if (popup_ != nullptr && IsWindow(popup_)) DestroyWindow(popup_);
}

void HoverTip::Move(std::optional<int> tool, POINT screen) {
  TRACKMOUSEEVENT track;
  track.dwFlags = TME_LEAVE;
  track.hwndTrack = owner_;
  TrackMouseEvent(&track);
  at_ = screen;
  // Moves within one tool end here and leave the show timer running, so the delay counts from
  // entering the tool. at_ is already updated, so the tip appears at the latest point.
  if (tool == tool_) return;
  tool_ = tool;
  done_ = false;
  KillTimer(owner_, kTipShowTimer);
  // A gap between tools hides the tip but leaves warm_ set, so the tool after the gap still gets
  // its tip at once.
  if (tool_ && warm_) {
    Show();  // from one tool to the next, its tip comes at once
    return;
  }
  Hide();
  if (tool_) SetTimer(owner_, kTipShowTimer, kTipInitialMs);
}

void HoverTip::Leave() {
  tool_.reset();
  done_ = warm_ = false;
  KillTimer(owner_, kTipShowTimer);
  Hide();
}

void HoverTip::Press() {
  done_ = true;
  warm_ = false;
  KillTimer(owner_, kTipShowTimer);
  Hide();
}

bool HoverTip::Timer(UINT_PTR id) {
  if (id != kTipShowTimer && id != kTipPopTimer) return false;
  // Window timers repeat, so each is stopped at its first tick.
  KillTimer(owner_, id);
  if (id == kTipShowTimer && tool_ && !done_) {
    Show();
  } else if (id == kTipPopTimer) {
    done_ = true;  // the next tool's tip still comes at once
    Hide();
  }
  return true;
}

HWND HoverTip::Shown() const { return popup_ != nullptr && IsLayerWindowVisible(popup_) ? popup_ : nullptr; }

std::string HoverTip::ShownText() const { return Shown() != nullptr ? TextOfPopup(popup_) : std::string(); }

void HoverTip::Show() {
  const std::string text = tool_ ? text_(*tool_) : std::string();
  if (text.empty()) {  // a tool without a tip
    Hide();
    return;
  }
  popup_ = ShowTipPopup(popup_, text, at_);
  warm_ = popup_ != nullptr;
  SetTimer(owner_, kTipPopTimer, kTipAutoPopMs);
}

void HoverTip::Hide() {
  // Left running, the old tip's timer could mark the next tool done before its own tip had shown.
  KillTimer(owner_, kTipPopTimer);
  if (popup_ != nullptr && IsWindow(popup_)) ShowWindow(popup_, SW_HIDE);
}

}  // namespace win::detail
