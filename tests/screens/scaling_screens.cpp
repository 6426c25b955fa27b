// A session frame smaller than the partner's screen: the picture with both scroll bars, scrolled
// part of the way.
#include <algorithm>

#include "tests/screens/Screens.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "vncviewer/ClientConnection.h"
#include "win/gdi/GdiHandle.h"
#include "win/gdi/PenBrush.h"
#include "win/ui/Controls.h"
#include "win/ui/Paint.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

// Session that both window procedures consult. It is null while the windows are created and again
// after the frame is destroyed, and messages arriving then go to DefWindowProc.
ClientConnection* scrolled = nullptr;

// The frame hands its sizing messages to the session; the view paints a stand-in for the remote
// screen: tiles that show where the picture is scrolled to.
win::LRESULT FrameProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  win::LRESULT result = 0;
  if (scrolled != nullptr && scrolled->HandleSizingMessage(message, wParam, lParam, result)) return result;
  return win::DefWindowProc(hwnd, message, wParam, lParam);
}

win::LRESULT ViewProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message != win::WM_PAINT || scrolled == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  win::PAINTSTRUCT ps;
  win::HDC dc = win::BeginPaint(hwnd, &ps);
  constexpr int kTile = 120;
  // Starts at the tile edge at or before the dirty area: a paint from y = 130 begins at 130 / 120
  // * 120 = 120, so partial repaints line up with earlier ones.
  for (int y = ps.rcPaint.top / kTile * kTile; y < ps.rcPaint.bottom; y += kTile)
    for (int x = ps.rcPaint.left / kTile * kTile; x < ps.rcPaint.right; x += kTile) {
      // The tile edges stay fixed in the view and only the colours follow the scroll position. At
      // 500 and 200 the corner tile gets tx = 4 and ty = 1; the sum is odd, so its shade is 200
      // and its blue 60 + 48 = 108.
      const int tx = (x + scrolled->HScrollPos()) / kTile, ty = (y + scrolled->VScrollPos()) / kTile;
      const auto shade = static_cast<win::BYTE>(((tx + ty) % 2) != 0 ? 200 : 90);
      win::UniqueBrush brush(win::CreateSolidBrush(win::RGB(40, shade, std::min(255, 60 + tx * 12))));
      const win::RECT tile{x, y, x + kTile, y + kTile};
      win::FillRect(dc, tile, brush.get());
    }
  win::EndPaint(hwnd, &ps);
  return 0;
}

}  // namespace

HALVEK_SCREEN(viewer_scrollbars) {
  // The scene runs once per language in the same process, so the classes are registered on the
  // first run and reused on the second.
  static const bool registered = [] {
    win::WNDCLASS frame;
    frame.lpfnWndProc = FrameProc;
    frame.lpszClassName = "HalvekScreensFrame";
    win::WNDCLASS view;
    view.lpfnWndProc = ViewProc;
    view.lpszClassName = "HalvekScreensView";
    return win::RegisterClass(frame) != 0 && win::RegisterClass(view) != 0;
  }();
  if (!registered) return;
  viewertest::RecordingUi ui;
  VNCOptions opts;
  // With scaling off, the 1920 by 1080 picture keeps its size and overflows the 640 by 420 frame
  // in both directions.
  opts.autoScale = opts.clientScaling = false;
  ClientConnection conn(opts, 0, "192.0.2.10", 5900, ui);
  win::HWND frame = win::CreateWindowEx(0, "HalvekScreensFrame", "192.0.2.10",
                                        win::WS_OVERLAPPEDWINDOW | win::WS_HSCROLL | win::WS_VSCROLL, 0, 0, 640, 420,
                                        nullptr, 0, nullptr);
  win::HWND view = win::CreateWindowEx(0, "HalvekScreensView", "", win::WS_CHILD | win::WS_VISIBLE, 0, 0, 10, 10,
                                       frame, 1, nullptr);
  // Set before the calls below, so that sizing messages they cause reach the session through
  // FrameProc.
  scrolled = &conn;
  conn.SetSessionWindows(frame, view, nullptr, nullptr);
  conn.SetFramebufferSize(1920, 1080);
  conn.SizeWindows();
  conn.Scroll(500, 200);
  win::ShowWindow(frame, win::SW_SHOWNORMAL);
  ctx.Capture(frame, "viewer_scrollbars");
  // Destroyed while conn still lives, because FrameProc may pass it messages until the window is
  // gone.
  win::DestroyWindow(frame);
  scrolled = nullptr;
}
