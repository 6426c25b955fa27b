// Single-window sharing: the shared window's rectangle as the capture rectangle, choosing the
// window by a point, by a handle or by the beginning of its title, and the monitor by a point.
#include <algorithm>
#include <cstring>
#include <string>

#include "morvex/vncBuffer.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "win/core/AsciiCase.h"
#include "win/display/Monitors.h"
#include "win/display/ScreenWindows.h"

namespace {

// A point within these bounds of the origin steps the monitor mode instead of choosing a window.
constexpr int kNearOriginMax = 5;
constexpr int kNearOriginMin = -4;

}  // namespace

bool vncDesktop::SingleWindowOn() const { return m_server != nullptr && m_server->SingleWindow(); }

win::POINT vncDesktop::SharedOffset() {
  std::lock_guard<std::mutex> g(m_captureLock);
  return m_SWoffset;
}

void vncDesktop::SetCaptureRect(const rfb::UpdateRect& rect, int offsetX, int offsetY) {
  std::lock_guard<std::mutex> g(m_captureLock);
  m_captureRect = rect;
  m_SWoffset = {offsetX, offsetY};
}

void vncDesktop::SetMonitorMode(int mode) {
  m_buffer->SetMonitorFlag(mode == 2 ? -1 : 1);
  m_buffer->SetMonitorFlag(mode == 1 ? -2 : 2);
}

void vncDesktop::SWinit() {
  vnclog.Print(LL_DETAIL, VNCLOG("SWinit"));
  m_hwndShared = nullptr;
  m_SWsize = {};
  m_SWsizeChanged = false;
  m_SWmoved = false;
  std::lock_guard<std::mutex> g(m_captureLock);
  m_SWoffset = {};
}

void vncDesktop::GetQuarterSize() {
  const rfb::UpdateRect screen(0, 0, m_scrinfo.width, m_scrinfo.height);
  if (!SingleWindowOn()) {
    vnclog.Print(LL_DETAIL, VNCLOG("GetQuarterSize"));
    SetCaptureRect(screen, 0, 0);
    return;
  }
  rfb::UpdateRect rect;
  if (!GetSharedWindowRect(rect)) {
    SetCaptureRect(screen, 0, 0);
    return;
  }
  const win::POINT old = SharedOffset();
  if (old.x != rect.x1 || old.y != rect.y1) m_SWmoved = true;
  SetCaptureRect(rect, rect.x1, rect.y1);
}

bool vncDesktop::GetSharedWindowRect(rfb::UpdateRect& rect) {
  const int W = m_scrinfo.width, H = m_scrinfo.height;
  const rfb::UpdateRect screen(0, 0, W, H);
  auto endSharing = [&](bool toDesktop) {
    if (m_server) m_server->SetSingleWindow(false);
    m_hwndShared = nullptr;
    if (toDesktop) m_SWtoDesktop = true;
    rect = screen;
  };
  const win::HWND hwnd = m_hwndShared;
  win::RECT wr;
  if (hwnd == nullptr || win::IsWindowIconic(hwnd) || !win::IsWindowVisible(hwnd) || !win::GetWindowRect(hwnd, &wr)) {
    endSharing(true);
    return false;
  }
  // Screen coordinates into the framebuffer's, then kept inside it.
  const int ox = m_captureOrigin.x1, oy = m_captureOrigin.y1;
  auto clamp = [&](const win::RECT& r) {
    return rfb::UpdateRect(std::max(0, r.left - ox), std::max(0, r.top - oy), std::min(W, r.right - ox),
                           std::min(H, r.bottom - oy));
  };
  const rfb::UpdateRect r = clamp(wr);
  if (r == screen) {
    // Chosen over the whole screen, the viewers keep its size; grown over it, they were told the
    // window's size and get the screen's again through the desktop's restart.
    endSharing(m_SWsize.width != 0);
    return true;
  }
  rfb::UpdateRect chosen = r;
  bool onTaskbar = false;
  win::APPBARDATA bar;
  if (win::SHAppBarMessage(win::ABM_GETTASKBARPOS, &bar)) {
    const rfb::UpdateRect t = clamp(bar.rc);
    onTaskbar = r.x1 == t.x1 && r.x2 == t.x2 && r.y2 == t.y2 && r.y1 >= t.y1;
    if (onTaskbar) chosen = t;
  }
  if (!onTaskbar && !(r.y2 - r.y1 >= kMinSharedHeight && r.x2 - r.x1 >= kMinSharedWidth)) {
    endSharing(true);
    m_SWsizeChanged = false;
    return false;
  }
  const int w = chosen.x2 - chosen.x1, h = chosen.y2 - chosen.y1;
  if (w != m_SWsize.width || h != m_SWsize.height) m_SWsizeChanged = true;
  m_SWsize = {w, h};
  rect = chosen;
  return true;
}

void vncDesktop::SetSharedWindow(win::HWND hwnd) {
  vncLockGuard g(m_updateLock);
  m_sharedAreaChanging = true;
  m_sharedAreaResend = true;
  m_hwndShared = hwnd;
  if (hwnd != nullptr) {
    if (m_server) m_server->SetSingleWindow(true);
  } else {
    const int mode = m_buffer->GetMonitorMode();
    SetMonitorMode(mode == 1 ? 2 : mode == 2 ? 3 : 1);
  }
  // Before the first start the screen's size is not known yet: the next cycle takes the window.
  if (m_scrinfo.width != 0) GetQuarterSize();
}

void vncDesktop::SetSW(int x, int y) {
  vncLockGuard g(m_updateLock);
  m_sharedAreaChanging = true;
  m_sharedAreaResend = true;
  vnclog.Print(LL_DETAIL, VNCLOG("SETW %i %i"), x, y);
  if (x <= kNearOriginMax && x >= kNearOriginMin && y <= kNearOriginMax && y >= kNearOriginMin) {
    SetSharedWindow(nullptr);
    return;
  }
  const win::POINT point{x, y};
  win::HWND hwnd = win::WindowFromPoint(point);
  // The desktop program's window (icons over the wallpaper) is the background as well.
  if (hwnd != nullptr && (hwnd == win::GetDesktopWindow() || hwnd == win::GetShellWindow())) {
    win::MONITORINFOEX info;
    if (win::HMONITOR monitor = win::MonitorFromPoint(point, win::MONITOR_DEFAULTTONEAREST);
        monitor && win::GetMonitorInfo(monitor, &info))
      SetMonitorMode((info.dwFlags & win::MONITORINFOF_PRIMARY) ? 1 : 2);
    m_hwndShared = nullptr;
    return;
  }
  if (hwnd != nullptr) {
    m_hwndShared = win::GetAncestor(hwnd, win::GA_ROOTOWNER);
    if (m_server) m_server->SetSingleWindow(true);
  } else if (m_server) {
    m_server->SetSingleWindow(false);
  }
}

void vncDesktop::FindSharedWindowByName() {
  if (!SingleWindowOn() || m_hwndShared != nullptr) return;
  // The name is read before the update lock is taken: it lives under the client-list lock.
  std::string name = m_server->GetSingleWindowName();
  if (name.size() > kMaxSharedTitle) name.resize(kMaxSharedTitle);
  if (name.empty()) return;  // an empty name would match every window
  struct Search {
    std::string name;
    win::HWND found;
  } search{name, nullptr};
  win::EnumDesktopWindows(
      nullptr,
      [](win::HWND hwnd, win::LPARAM data) -> win::BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        if (!win::IsWindowVisible(hwnd) || win::IsWindowOfThisProcess(hwnd)) return win::TRUE;
        char title[kMaxSharedTitle + 1];
        const int n = win::InternalGetWindowText(hwnd, title, sizeof title);
        if (std::size_t(n) < s->name.size() ||
            !win::EqualsIgnoreCaseAscii(std::string_view(title, s->name.size()), s->name))
          return win::TRUE;
        s->found = hwnd;
        return win::FALSE;
      },
      reinterpret_cast<win::LPARAM>(&search));
  if (search.found != nullptr) SetSharedWindow(search.found);
}
