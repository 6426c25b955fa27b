// The layer's own balloon window: its text painted on the tooltip colours, one per icon.
#include "win/ui/BalloonWindow.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "win/display/Cursor.h"
#include "win/display/Monitors.h"
#include "win/gdi/DrawTypes.h"
#include "win/gdi/Font.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Text.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Timer.h"
#include "win/ui/Tray.h"
#include "win/ui/WindowGeometry.h"

namespace win::detail {
namespace {

// Shows a tray balloon as a small popup window and tells the icon's window how it ended.
// ShowOwnBalloon makes the window, files a Balloon under its handle and starts the timer; from
// then on BalloonProc runs it on the thread that made it. A click, the time-out and a close all go
// through End. The balloons map is shared between threads under balloonsLock, which must not be
// held while a notice goes out or a window is destroyed.
constexpr int kWidth = 320, kHeight = 96, kMargin = 10, kTitleHeight = 20, kGap = 4;
constexpr UINT_PTR kTimeoutTimer = 1;

// The icon becomes null once the end is reported, while title and text stay for a last paint.
struct Balloon {
  HWND icon = nullptr;
  UINT id = 0;
  std::string title;
  std::string text;
};

std::mutex balloonsLock;
std::map<HWND, std::unique_ptr<Balloon>> balloons;  // guarded by balloonsLock, by balloon window

// The balloon's icon, taken out when the balloon ends so that it reports once.
std::pair<HWND, UINT> TakeIcon(HWND hwnd) {
  std::lock_guard<std::mutex> guard(balloonsLock);
  auto it = balloons.find(hwnd);
  if (it == balloons.end() || it->second->icon == nullptr) return {nullptr, 0};
  return {std::exchange(it->second->icon, nullptr), it->second->id};
}

void End(HWND hwnd, UINT notice) {
  const auto [icon, id] = TakeIcon(hwnd);
  if (icon != nullptr) ClickTrayIcon(icon, id, notice);
  // Sends WM_DESTROY at once, whose handler takes balloonsLock; TakeIcon has released it by now,
  // or this would deadlock.
  DestroyWindow(hwnd);
}

void Paint(HWND hwnd) {
  // Copied under the lock so that the drawing runs without it. A window with no record paints an
  // empty face.
  Balloon copy;
  {
    std::lock_guard<std::mutex> guard(balloonsLock);
    auto it = balloons.find(hwnd);
    if (it != balloons.end()) copy = *it->second;
  }
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  if (dc == nullptr) return;
  PaintTipFace(dc, RECT{0, 0, kWidth, kHeight});
  // A negative height means the height of the characters, not of the whole line cell.
  HFONT bold = CreateFont(-13, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "DejaVu Sans");
  HGDIOBJ old = SelectObject(dc, bold);
  RECT title{kMargin, kMargin, kWidth - kMargin, kMargin + kTitleHeight};
  DrawText(dc, copy.title.c_str(), -1, &title, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  // With the constants above this spans 10,34 to 310,86: 300 pixels wide and 52 high.
  RECT text{kMargin, kMargin + kTitleHeight + 4, kWidth - kMargin, kHeight - kMargin};
  DrawText(dc, copy.text.c_str(), -1, &text, DT_LEFT | DT_WORDBREAK | DT_END_ELLIPSIS);
  // The bold font must be out of the device context before it is deleted.
  SelectObject(dc, old);
  DeleteObject(bold);
  EndPaint(hwnd, &paint);
}

LRESULT BalloonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      Paint(hwnd);
      return 0;
    case WM_LBUTTONUP:
      End(hwnd, NIN_BALLOONUSERCLICK);
      return 0;
    case WM_TIMER:
      if (wParam == kTimeoutTimer) End(hwnd, NIN_BALLOONTIMEOUT);
      return 0;
    case WM_CLOSE:  // replaced by a newer balloon of the icon
      End(hwnd, NIN_BALLOONHIDE);
      return 0;
    case WM_DESTROY: {
      KillTimer(hwnd, kTimeoutTimer);
      std::lock_guard<std::mutex> guard(balloonsLock);
      // A window destroyed by another way than End is dropped here without any notice.
      balloons.erase(hwnd);
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

void PaintTipFace(HDC dc, const RECT& all) {
  // Filled first, as the fill covers the whole rectangle and would wipe out the frame.
  FillRect(dc, all, GetSysColorBrush(COLOR_INFOBK));
  FrameRect(dc, all, GetSysColorBrush(COLOR_INFOTEXT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
}

RECT PlaceBalloon(const std::optional<RECT>& anchor, const RECT& work, int width, int height) {
  int x = work.right - width - kMargin, y = work.top + kMargin;
  if (anchor) {
    x = anchor->right - width;
    // Compares the doubled midpoints, which saves the halving. With a work area from 0 to 1040 and
    // an icon from 1045 to 1075, 2120 > 1040 puts the balloon above: 1045 - 96 - 4 = 945, which
    // the clamp below lowers to 944.
    const bool lower = anchor->top + anchor->bottom > work.top + work.bottom;
    y = lower ? anchor->top - height - kGap : anchor->bottom + kGap;
  }
  // The left and top limits are applied last, so they win when the balloon is larger than the work
  // area.
  x = std::max<int>(work.left, std::min<int>(x, work.right - width));
  y = std::max<int>(work.top, std::min<int>(y, work.bottom - height));
  return RECT{x, y, x + width, y + height};
}

HWND ShowOwnBalloon(HWND iconWindow, UINT id, const TrayBalloonView& balloon, const std::optional<RECT>& anchor) {
  // Runs once per process; a failed registration is remembered, and each later call returns null.
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = &BalloonProc;
    wc.lpszClassName = kBalloonClass;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    return RegisterClass(wc) != 0;
  }();
  if (!registered) return nullptr;
  // The icon's earlier balloon goes.
  {
    std::lock_guard<std::mutex> guard(balloonsLock);
    // Posted, not sent: a send on this thread would run End at once, and TakeIcon would wait for
    // the lock held here.
    for (const auto& [hwnd, shown] : balloons)
      if (shown->icon == iconWindow && shown->id == id) PostMessage(hwnd, WM_CLOSE, 0, 0);
  }
  // The work area of the icon's monitor (else the primary one's).
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFOEX info;
  const HMONITOR monitor =
      anchor ? MonitorFromRect(&*anchor, MONITOR_DEFAULTTONEAREST) : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  // Should the monitor not be found, work stays the whole primary screen.
  if (monitor != nullptr && GetMonitorInfo(monitor, &info)) work = info.rcWork;
  const RECT at = PlaceBalloon(anchor, work, kWidth, kHeight);
  HWND hwnd = CreateWindowEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kBalloonClass, balloon.title.c_str(), WS_POPUP,
                             at.left, at.top, kWidth, kHeight, nullptr, 0, nullptr);
  if (hwnd == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> guard(balloonsLock);
    // Filed before the timer starts and the window is shown, since Paint and TakeIcon find the
    // balloon by its handle.
    balloons[hwnd] = std::make_unique<Balloon>(Balloon{iconWindow, id, balloon.title, balloon.text});
  }
  SetTimer(hwnd, kTimeoutTimer, balloon.timeoutMs > 0 ? balloon.timeoutMs : kDefaultBalloonMs);
  // Shown without activation, so the user's window keeps the keyboard.
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  InvalidateRect(hwnd, nullptr, FALSE);
  return hwnd;
}

}  // namespace win::detail
