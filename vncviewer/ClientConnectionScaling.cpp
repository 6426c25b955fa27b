// Scaling, sizing, scrolling and full screen of the session's windows: the arithmetic is in
// ViewerGeometry, this applies it to the frame, the view and the toolbar host.
#include <algorithm>
#include <cstdint>

#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/ViewerGeometry.h"
#include "win/display/Monitors.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/Attention.h"
#include "win/ui/Paint.h"
#include "win/ui/ScrollBars.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

// Above the top of the frame's client area: SizeWindows tucks the toolbar host away by moving it
// here, while the window itself stays shown.
constexpr int kToolbarHiddenY = -32;
// Layout changes must neither raise a window nor take the focus from the one in use.
constexpr win::UINT kNoChange = win::SWP_NOZORDER | win::SWP_NOACTIVATE;

geom::Size SizeOf(const win::RECT& r) { return {r.right - r.left, r.bottom - r.top}; }

win::RECT WindowRect(win::HWND hwnd) {
  win::RECT r{};
  win::GetWindowRect(hwnd, &r);
  return r;
}

win::RECT ClientRect(win::HWND hwnd) {
  win::RECT r{};
  win::GetClientRect(hwnd, &r);
  return r;
}

}  // namespace

// The work area leaves room for the window manager's frame around the window.
win::RECT GetMonitorRect(win::HWND window, bool workArea) {
  win::MONITORINFOEX info;
  // The fallback when no monitor is found or its data cannot be read: the primary screen's full
  // size, even if the work area was asked for.
  win::RECT r{0, 0, win::GetSystemMetrics(win::SM_CXSCREEN), win::GetSystemMetrics(win::SM_CYSCREEN)};
  if (win::HMONITOR monitor = win::MonitorFromWindow(window, win::MONITOR_DEFAULTTOPRIMARY);
      monitor != nullptr && win::GetMonitorInfo(monitor, &info))
    r = workArea ? info.rcWork : info.rcMonitor;
  // Each side of the work area moves inward by the manager's margin. A work area of 1920 x 1040 at
  // 0,0 with margins of 1 left, 30 top, 1 right and 1 bottom becomes {1, 30, 1919, 1039}.
  win::RECT frame{};
  if (workArea && window != nullptr && win::GetManagerFrame(window, &frame))
    r = {r.left + frame.left, r.top + frame.top, r.right - frame.right, r.bottom - frame.bottom};
  return r;
}

// The reading thread changes the size under the request lock; the windows take a copy.
void ClientConnection::PictureSize(int& width, int& height) const {
  // Width and height are read under one lock, so a caller cannot get the new width with the old
  // height. The mutex is recursive, so a thread that already holds it may call this too.
  std::lock_guard r(const_cast<std::recursive_mutex&>(m_requestLock));
  width = m_width;
  height = m_height;
}

namespace {
geom::Size PictureOf(const ClientConnection& c) {
  geom::Size s;
  c.PictureSize(s.width, s.height);
  return s;
}
}  // namespace

int ClientConnection::ScaledWidth() const {
  return geom::ScaledSize(PictureOf(*this), {m_opts.scaleNumerator, m_opts.scaleDenominator}, m_opts.clientScaling).width;
}

int ClientConnection::ScaledHeight() const {
  return geom::ScaledSize(PictureOf(*this), {m_opts.scaleNumerator, m_opts.scaleDenominator}, m_opts.clientScaling).height;
}

// The client area can be larger than the scaled picture, as in full screen, so the smaller of the
// two counts. A client area 800 wide shows 800 of a picture 1024 wide, but only 640 of one 640
// wide.
int ClientConnection::VisibleWidth() const { return std::min<int>(SizeOf(ClientRect(m_hwndFrame)).width, ScaledWidth()); }
int ClientConnection::VisibleHeight() const { return std::min<int>(SizeOf(ClientRect(m_hwndFrame)).height, ScaledHeight()); }

// Every size given to the frame goes through here, so that HandleSizingMessage can tell the
// layout's own sizes from those that come from outside. The size is noted before SetWindowPos
// because WM_SIZE can arrive while that call is still running. With SWP_NOSIZE the rectangle may
// be empty and the noted size stays.
void ClientConnection::PlaceFrame(win::HWND insertAfter, const win::RECT& rect, win::UINT flags) {
  if ((flags & win::SWP_NOSIZE) == 0) {
    m_laidOutWidth = rect.right - rect.left;
    m_laidOutHeight = rect.bottom - rect.top;
  }
  win::SetWindowPos(m_hwndFrame, insertAfter, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, flags);
}

// Moves what shows of the view (the frame's client area, in the view's coordinates) by dx, dy; the
// rest of the view is not on screen and is repainted when it shows. The toolbar host is a window of
// its own over the view, so the area under it moves too.
void ClientConnection::ScrollViewContent(int dx, int dy) {
  if (m_hwndView == nullptr || m_hwndFrame == nullptr) return;
  // The view's origin is taken through screen coordinates into the frame's. With the view at
  // 200,100 in a client area of 1920 x 1080, the shown area in view coordinates is {-200, -100,
  // 1720, 980}.
  win::POINT origin{0, 0};
  win::ClientToScreen(m_hwndView, &origin);
  win::ScreenToClient(m_hwndFrame, &origin);
  win::RECT shown = ClientRect(m_hwndFrame);
  shown = {shown.left - origin.x, shown.top - origin.y, shown.right - origin.x, shown.bottom - origin.y};
  win::ScrollWindowEx(m_hwndView, dx, dy, &shown, &shown, nullptr, nullptr, win::SW_INVALIDATE);
}

// Fits the picture to the work area, whatever size the frame has now, and turns client scaling on.
// Only the options change: a caller has to run SizeWindows afterwards for the windows to follow.
void ClientConnection::ComputeAutoscale() {
  const geom::Size work = SizeOf(GetMonitorRect(m_hwndFrame, true));
  vnclog.Print(2, "Screen work area is %d x %d\n", work.width, work.height);
  // The borders come off first, so that the frame around the scaled picture still fits: a work
  // area 1920 wide with borders of 8 leaves 1912 for the picture.
  const geom::Scale s =
      geom::AutoscaleToWorkArea(PictureOf(*this), {work.width - m_borderWidth, work.height - m_borderHeight});
  m_opts.scaleNumerator = s.num;
  m_opts.scaleDenominator = s.den;
  m_opts.clientScaling = true;
}

// Fits the picture to the space it has now: the whole monitor in full screen, else the frame's
// present size less its borders. Unlike ComputeAutoscale it leaves clientScaling as it is.
void ClientConnection::ComputeAutoscaleForWindow() {
  geom::Size area = SizeOf(GetMonitorRect(m_hwndFrame, false));
  if (!m_opts.fullScreen && m_hwndFrame != nullptr) {
    const geom::Size frame = SizeOf(WindowRect(m_hwndFrame));
    area = {frame.width - m_borderWidth, frame.height - m_borderHeight};
  }
  const geom::Scale s = geom::AutoscaleToArea(PictureOf(*this), area);
  m_opts.scaleNumerator = s.num;
  m_opts.scaleDenominator = s.den;
}

// Brings all the session's windows in line with the current scale: the frame first, then the view,
// the toolbar host and the notice, and the scroll bars last because they depend on the frame's
// final size. The frame is left alone while m_userSizing is set, in full screen, and without
// autoscale when the size limit reaches the work area in both directions.
void ClientConnection::SizeWindows() {
  if (m_hwndFrame == nullptr) return;
  const geom::Size scaled{ScaledWidth(), ScaledHeight()};
  const win::RECT work = GetMonitorRect(m_hwndFrame, true);
  const geom::Size maxFrame = geom::MaxFrameSize(scaled, {m_borderWidth, m_borderHeight}, SizeOf(work));
  // Full screen keeps the frame over the monitor whatever the scale.
  if (!m_userSizing && !m_opts.fullScreen &&
      (m_opts.autoScale || maxFrame.width < SizeOf(work).width || maxFrame.height < SizeOf(work).height))
    PlaceFrame(nullptr, {0, 0, maxFrame.width, maxFrame.height}, win::SWP_NOMOVE | kNoChange);

  if (m_hwndView != nullptr) {
    const win::POINT at = geom::ViewPlacement(m_opts.fullScreen, SizeOf(GetMonitorRect(m_hwndFrame, false)), scaled);
    win::SetWindowPos(m_hwndView, nullptr, at.x, at.y, scaled.width, scaled.height, kNoChange);
  }
  if (m_hwndToolbar != nullptr) {
    const int width = SizeOf(WindowRect(m_hwndToolbar)).width;
    // Centred on the client area: a toolbar 300 wide in a client area 1000 wide starts at 350.
    const int x = (SizeOf(ClientRect(m_hwndFrame)).width - width) / 2;
    win::SetWindowPos(m_hwndToolbar, nullptr, x, m_opts.showToolbar ? 0 : kToolbarHiddenY, 0, 0,
                      win::SWP_NOSIZE | kNoChange);
    // Only a watching session in a window hides the host outright. In the other cases it is shown
    // without activation, and showToolbar decides just its height above.
    win::ShowWindow(m_hwndToolbar, m_opts.sessionKind == kKindWatching && !m_opts.fullScreen ? win::SW_HIDE : win::SW_SHOWNA);
  }
  CentreNotice();
  if (m_hwndView != nullptr) win::InvalidateRect(m_hwndView, nullptr, win::FALSE);
  // The flag holds for one layout. Left set, it would keep later scale changes from resizing the
  // frame.
  m_userSizing = false;
  // Read back from the window, since the frame may not have been placed above or may have been
  // given another size than asked for.
  const geom::Size now = SizeOf(WindowRect(m_hwndFrame));
  m_laidOutWidth = now.width;
  m_laidOutHeight = now.height;
  UpdateScrollBars();
}

// Shows or hides both bars together, then pulls the scroll position back into range, which is
// needed after the picture shrinks or the frame grows.
void ClientConnection::UpdateScrollBars() {
  if (m_hwndFrame == nullptr) return;
  const geom::Size frame = SizeOf(WindowRect(m_hwndFrame));
  const int fullWidth = ScaledWidth() + m_borderWidth, fullHeight = ScaledHeight() + m_borderHeight;
  // One missing pixel still counts as fitting: with a full width of 808, a frame of 807 needs no
  // bar.
  const bool hidden = m_opts.fullScreen || (frame.width + 1 >= fullWidth && frame.height + 1 >= fullHeight);
  win::ShowScrollBar(m_hwndFrame, win::SB_BOTH, hidden ? win::FALSE : win::TRUE);

  // Clamped only after ShowScrollBar, because the bars take space from the client area that
  // VisibleWidth and VisibleHeight measure.
  const int x = geom::ClampOffset(m_hScrollPos, ScaledWidth(), VisibleWidth());
  const int y = geom::ClampOffset(m_vScrollPos, ScaledHeight(), VisibleHeight());
  if ((x != m_hScrollPos || y != m_vScrollPos) && m_hwndView != nullptr) {
    // The content moves against the position: going from 300 back to 200 gives dx = 100, which
    // moves the picture to the right.
    const int dx = m_hScrollPos - x, dy = m_vScrollPos - y;
    m_hScrollPos = x;
    m_vScrollPos = y;
    ScrollViewContent(dx, dy);
  }
  // Repeated outside the branch so that the clamped position is also kept when there is no view to
  // scroll.
  m_hScrollPos = x;
  m_vScrollPos = y;
  if (!hidden) SetScrollBars();
}

void ClientConnection::SetScrollBars() {
  if (m_hwndFrame == nullptr || m_opts.fullScreen) return;
  win::SCROLLINFO info;
  // A direction that needs no scrolling keeps a disabled bar instead of losing it, so the client
  // area does not change size here.
  info.fMask = win::SIF_ALL | win::SIF_DISABLENOSCROLL;
  info.nMin = 0;
  info.nMax = ScaledWidth();
  // The page size is unsigned; a negative width would turn into a huge page.
  info.nPage = static_cast<win::UINT>(std::max(0, VisibleWidth()));
  info.nPos = m_hScrollPos;
  win::SetScrollInfo(m_hwndFrame, win::SB_HORZ, &info, win::TRUE);
  info.nMax = ScaledHeight();
  info.nPage = static_cast<win::UINT>(std::max(0, VisibleHeight()));
  info.nPos = m_vScrollPos;
  win::SetScrollInfo(m_hwndFrame, win::SB_VERT, &info, win::TRUE);
}

// Moves the position by as much of dx, dy as the range allows and returns true only if something
// moved. Position, content and bars change together here, so other code should scroll through this
// method rather than set the positions itself.
bool ClientConnection::Scroll(int dx, int dy) {
  if (m_hwndFrame == nullptr) return false;
  dx = geom::ClampScroll(m_hScrollPos, dx, ScaledWidth(), VisibleWidth());
  dy = geom::ClampScroll(m_vScrollPos, dy, ScaledHeight(), VisibleHeight());
  if (dx == 0 && dy == 0) return false;
  m_hScrollPos += dx;
  m_vScrollPos += dy;
  ScrollViewContent(-dx, -dy);
  SetScrollBars();
  return true;
}

// Session start and every new framebuffer size: the autoscale to the work area when scaling and
// autoscaling are on, the layout, the frame centred, then full screen when asked.
void ClientConnection::LayOutSession() {
  if (m_hwndFrame == nullptr) return;
  // The scale comes first, as SizeWindows and CentreFrame both derive the frame's size from it.
  // Full screen comes last, since centring would take the frame off the monitor's rectangle and
  // out of the topmost windows.
  if (m_opts.autoScale && m_opts.clientScaling) ComputeAutoscale();
  SizeWindows();
  CentreFrame();
  if (m_opts.fullScreen) ApplyFullScreen();
}

// Only while the frame is where the layout centred it: a place the person chose (or one given back
// on leaving full screen) stays.
void ClientConnection::ManagerFrameChanged() {
  if (m_hwndFrame == nullptr || m_opts.fullScreen || m_userSizing) return;
  win::RECT frame{};
  win::GetManagerFrame(m_hwndFrame, &frame);
  const win::RECT now = WindowRect(m_hwndFrame);
  // Nothing to do when the margins are the ones already used, when the frame has no width, or when
  // it is no longer where CentreFrame left it. A new layout records both values again, so a
  // repeated notice with the same margins ends here.
  if (frame == m_centredManagerFrame || now.right <= now.left || !(now == m_centredRect)) return;
  LayOutSession();
}

void ClientConnection::CentreFrame() {
  if (m_hwndFrame == nullptr) return;
  const win::RECT work = GetMonitorRect(m_hwndFrame, true);
  const geom::Size size = geom::MaxFrameSize({ScaledWidth(), ScaledHeight()}, {m_borderWidth, m_borderHeight}, SizeOf(work));
  // The work area's own origin counts on a second monitor: with left 1920, width 1920 and a frame
  // 1000 wide, x is 1920 + 460 = 2380.
  const int x = work.left + (SizeOf(work).width - size.width) / 2;
  const int y = work.top + (SizeOf(work).height - size.height) / 2;
  PlaceFrame(win::HWND_NOTOPMOST, {x, y, x + size.width, y + size.height}, win::SWP_SHOWWINDOW);
  // The actual rectangle is kept, not the requested one, because ManagerFrameChanged compares it
  // exactly with what the window reports.
  m_centredRect = WindowRect(m_hwndFrame);
  m_centredManagerFrame = {};
  win::GetManagerFrame(m_hwndFrame, &m_centredManagerFrame);
  win::SetForegroundWindow(m_hwndFrame);
}

bool ClientConnection::IsFullScreen() const { return m_opts.fullScreen; }

// Works as a toggle: it leaves full screen when on. When off, it enters only if the geometry rule
// allows it for this scale and monitor; otherwise the frame is just laid out again and centred.
void ClientConnection::SetFullScreen() {
  if (m_opts.fullScreen) {
    SwitchFullScreen(false);
    return;
  }
  if (geom::MaximiseEntersFullScreen(m_opts.autoScale, {ScaledWidth(), ScaledHeight()},
                                     SizeOf(GetMonitorRect(m_hwndFrame, false)))) {
    SwitchFullScreen(true);
    return;
  }
  SizeWindows();
  if (m_hwndFrame != nullptr) win::InvalidateRect(m_hwndFrame, nullptr, win::TRUE);
  CentreFrame();
}

// Asking for the state already in force only applies it again and does not overwrite the
// remembered frame rectangle.
void ClientConnection::SwitchFullScreen(bool on) {
  if (m_opts.fullScreen == on) {
    ApplyFullScreen();
  } else if (on) {
    m_opts.fullScreen = true;
    // Taken before ApplyFullScreen, which maximises the frame and would leave only the monitor's
    // size to remember.
    m_savedFrameRect = WindowRect(m_hwndFrame);
    ApplyFullScreen();
    if (m_hwndFrame != nullptr) win::InvalidateRect(m_hwndFrame, nullptr, win::TRUE);
  } else {
    m_opts.fullScreen = false;
    ApplyFullScreen();
    if (m_hwndFrame != nullptr) {
      // Undoes the maximising first, so that the remembered rectangle is set on a normal window.
      win::ShowWindow(m_hwndFrame, win::SW_SHOWNORMAL);
      // The remembered rectangle is used once.
      if (m_savedFrameRect.right > m_savedFrameRect.left && m_savedFrameRect.bottom > m_savedFrameRect.top)
        PlaceFrame(nullptr, m_savedFrameRect, kNoChange);
      m_savedFrameRect = {};
    }
    // Measured after the frame has its old size back, since the scale is fitted to that size.
    if (m_opts.autoScale) ComputeAutoscaleForWindow();
    SizeWindows();
  }
  if (m_opts.serverScale > 1) {
    const geom::Size picture = PictureOf(*this);  // the request lock goes before the framebuffer lock
    {
      std::lock_guard g(m_bitmapdcMutex);
      FillLocalRect(0, 0, picture.width, picture.height, 0);
    }
    // A negative socket means there is no connection to ask for the picture that replaces the
    // cleared one.
    if (m_sock.load() >= 0) SendFullUpdateRequest();
  }
}

// Makes the frame match m_opts.fullScreen, so callers set the option first. It can be repeated.
// Leaving restores only the style and the stacking order; size and place are left to
// SwitchFullScreen.
void ClientConnection::ApplyFullScreen() {
  if (m_hwndFrame == nullptr) return;
  constexpr auto kFrameStyles = static_cast<win::LONG_PTR>(win::WS_THICKFRAME | win::WS_DLGFRAME);
  const win::LONG_PTR style = win::GetWindowLongPtr(m_hwndFrame, win::GWL_STYLE);
  if (m_opts.fullScreen) {
    win::ShowWindow(m_hwndFrame, win::SW_MAXIMIZE);
    win::SetWindowLongPtr(m_hwndFrame, win::GWL_STYLE, style & ~kFrameStyles);
    const win::RECT monitor = GetMonitorRect(m_hwndFrame, false);
    const win::RECT r = geom::FullScreenRect(monitor);
    // A style change shows in the window's frame only after SWP_FRAMECHANGED.
    PlaceFrame(win::HWND_TOPMOST, r, win::SWP_FRAMECHANGED);
    if (m_hwndView != nullptr)
      win::SetWindowPos(m_hwndView, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, win::SWP_NOMOVE | kNoChange);
    if (m_opts.autoScale) ComputeAutoscaleForWindow();
    m_userSizing = true;
    SizeWindows();
    // Without autoscale the view starts at the bottom of a picture that is too tall: 1200 lines on
    // a monitor of 1080 ask for 120 down, and Scroll limits the step to the range.
    if (!m_opts.autoScale) Scroll(0, PictureOf(*this).height - SizeOf(monitor).height);
  } else {
    win::SetWindowLongPtr(m_hwndFrame, win::GWL_STYLE, style | kFrameStyles);
    PlaceFrame(win::HWND_NOTOPMOST, {}, win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_NOACTIVATE | win::SWP_FRAMECHANGED);
  }
  UpdateScrollBars();
}

bool ClientConnection::EdgeScroll(int x, int y) {
  if (!m_opts.fullScreen) return false;
  const win::POINT d = geom::EdgeScrollDelta(x, y, SizeOf(GetMonitorRect(m_hwndFrame, false)),
                                             {m_opts.scaleNumerator, m_opts.scaleDenominator});
  return Scroll(d.x, d.y);
}

void ClientConnection::ScalingCycle() {
  const geom::CycleStep step =
      geom::NextCycleStep(m_opts.fullScreen, m_opts.autoScale && m_opts.clientScaling, PictureOf(*this),
                          m_opts.scalePercent, SizeOf(GetMonitorRect(m_hwndFrame, false)));
  switch (step) {
    case geom::CycleStep::LeaveFullScreen:
      // Set before the switch, which reads autoScale to choose its scale. That first fit is to the
      // restored window; ComputeAutoscale below replaces it with the fit to the work area.
      m_opts.autoScale = m_opts.clientScaling = true;
      SwitchFullScreen(false);
      ComputeAutoscale();
      SizeWindows();
      CentreFrame();
      break;
    case geom::CycleStep::NormalScaling:
      m_opts.autoScale = false;
      m_opts.NormaliseScale();
      SizeWindows();
      break;
    case geom::CycleStep::EnterFullScreen:
      SetFullScreen();
      break;
    case geom::CycleStep::Autoscale:
      m_opts.autoScale = m_opts.clientScaling = true;
      ComputeAutoscale();
      SizeWindows();
      CentreFrame();
      break;
  }
}

// Puts the same question as ScalingCycle with the same arguments, so the tooltip names the step
// the next click takes. The two calls have to be changed together.
int ClientConnection::ScalingTooltipId() const {
  return geom::CycleTooltipId(geom::NextCycleStep(m_opts.fullScreen, m_opts.autoScale && m_opts.clientScaling,
                                                  PictureOf(*this), m_opts.scalePercent,
                                                  SizeOf(GetMonitorRect(m_hwndFrame, false))));
}

void ClientConnection::ApplyScalePreset(int command) {
  const int before = m_opts.serverScale;
  const int divisor = command == 2049 ? 1 : 2;
  if (command == 2047 || command == 2048) {
    if (command == 2047) m_opts.NormaliseScale();
    m_opts.clientScaling = true;
    m_opts.scaleNumerator = command == 2047 ? 100 : 200;
    m_opts.scaleDenominator = 100;
  } else if (command == 2049) {
    m_opts.clientScaling = false;
    ComputeAutoscale();
  } else {
    // An unknown command leaves here, before the divisor worked out above reaches the options.
    return;
  }
  m_opts.serverScale = divisor;
  // A changed divisor is only sent. The layout follows when the server announces the new
  // framebuffer size, so the steps below are for an unchanged divisor.
  if (before != divisor) {
    SendScale(divisor);
    return;
  }
  SizeWindows();
  if (m_hwndView != nullptr) win::InvalidateRect(m_hwndView, nullptr, win::FALSE);
  if (command == 2049) {
    if (m_opts.fullScreen) SwitchFullScreen(false);
  } else {
    ApplyFullScreen();
  }
  SetFormatChangePending(true);
}

void ClientConnection::SetClientScale(int numerator, int denominator) {
  if (numerator <= 0 || denominator <= 0) return;  // a scale of 0 is refused
  m_opts.scaleNumerator = numerator;
  m_opts.scaleDenominator = denominator;
  // Equal numbers mean no scaling: 100/100 turns it off, 150/100 turns it on.
  m_opts.clientScaling = numerator != denominator;
  SizeWindows();
  if (m_hwndView != nullptr) win::InvalidateRect(m_hwndView, nullptr, win::FALSE);
}

// Returns true when the message is fully answered with result; false leaves it to the caller, even
// if some work was done here.
bool ClientConnection::HandleSizingMessage(win::UINT message, win::WPARAM wParam, win::LPARAM lParam,
                                           win::LRESULT& result) {
  switch (message) {
    case win::WM_HSCROLL:
    case win::WM_VSCROLL: {
      const int code = static_cast<int>(wParam & 0xFFFF);
      // The message carries only 16 bits of the thumb's position, so it cannot express more than
      // 65535.
      const int thumb = static_cast<int>((wParam >> 16) & 0xFFFF);
      if (message == win::WM_HSCROLL)
        Scroll(geom::ScrollBarDelta(code, thumb, m_hScrollPos, VisibleWidth()), 0);
      else
        Scroll(0, geom::ScrollBarDelta(code, thumb, m_vScrollPos, VisibleHeight()));
      result = 0;
      return true;
    }
    // The upper word is a signed step, hence the 16-bit cast: 0xFF88 is -120, not 65416.
    case win::WM_MOUSEWHEEL:
      // The wheel belongs to the partner, as on the view.
      if (m_alive && !m_opts.viewOnly) SendWheelClicks(static_cast<std::int16_t>((wParam >> 16) & 0xFFFF));
      result = 0;
      return true;
    case win::WM_SIZING: {
      auto* rect = reinterpret_cast<win::RECT*>(lParam);
      if (rect == nullptr) return false;
      // Tells the layout that follows with WM_SIZE to leave the frame to the person dragging it.
      // The rectangle is corrected in place: fitted to the picture with autoscale, else limited to
      // the scaled picture plus borders.
      m_userSizing = true;
      const geom::Size border{m_borderWidth, m_borderHeight};
      const int edge = static_cast<int>(wParam);
      if (m_opts.autoScale && m_opts.clientScaling)
        *rect = geom::SnapSizing(edge, *rect, border, PictureOf(*this), SizeOf(GetMonitorRect(m_hwndFrame, true)));
      else
        *rect = geom::LimitSizing(edge, *rect, {ScaledWidth() + m_borderWidth, ScaledHeight() + m_borderHeight});
      result = win::TRUE;
      return true;
    }
    case win::WM_SIZE: {
      if (wParam == win::SIZE_MINIMIZED) {
        m_userSizing = false;
        return false;
      }
      // Besides a drag (WM_SIZING first), a size the layout did not give came from the display.
      const int width = static_cast<int>(lParam & 0xFFFF), height = static_cast<int>((lParam >> 16) & 0xFFFF);
      if (width != m_laidOutWidth || height != m_laidOutHeight) m_userSizing = true;
      const geom::Size picture = PictureOf(*this);
      // A size the layout gave itself stops here; otherwise SizeWindows would set off another
      // layout through its own WM_SIZE.
      if (picture.width <= 0 || picture.height <= 0 || !m_userSizing) return false;
      if (m_opts.autoScale && m_opts.clientScaling) ComputeAutoscaleForWindow();
      SizeWindows();
      if (!m_opts.fullScreen) return false;
      result = 0;
      return true;
    }
    default:
      return false;
  }
}
