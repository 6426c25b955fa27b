// A window's scroll bars and scrolled pixels, its topmost and maximised state, and the monitor a
// window is on.
#include <gtest/gtest.h>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Monitors.h"
#include "win/display/VirtualDesktop.h"
#include "win/gdi/Bitmap.h"
#include "win/gdi/Gdi.h"
#include "win/ui/Controls.h"
#include "win/ui/Paint.h"
#include "win/ui/ScrollBarParts.h"
#include "win/ui/ScrollBars.h"
#include "win/ui/WindowFrame.h"
#include "win/ui/WindowGeometry.h"

namespace {

using namespace win;
using uitest::MakeWindow;

class WindowScroll : public ::testing::Test {
 protected:
  void SetUp() override { hwnd_ = MakeWindow(nullptr, nullptr, WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_HSCROLL); }
  void TearDown() override {
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
  // Every column x gets the colour x (in red), every row its y in green.
  void PaintStripes() {
    HDC dc = GetWindowSurfaceDC(hwnd_);
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) SetPixel(dc, x, y, RGB(x, y, 0));
    ReleaseWindowSurfaceDC(hwnd_, dc);
    ValidateRect(hwnd_, nullptr);
  }
  COLORREF Pixel(int x, int y) {
    HDC dc = GetWindowSurfaceDC(hwnd_);
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseWindowSurfaceDC(hwnd_, dc);
    return c;
  }
  RECT Update() {
    RECT r{};
    GetUpdateRect(hwnd_, &r, FALSE);
    return r;
  }

  uitest::TempRoot root_;
  HWND hwnd_ = nullptr;
};

TEST_F(WindowScroll, ScrollInfoClampsThePositionAndHidesOrDisablesAnIdleBar) {
  EXPECT_FALSE(ScrollBarShown(hwnd_, SB_HORZ));
  ASSERT_TRUE(ShowScrollBar(hwnd_, SB_BOTH, TRUE));
  EXPECT_TRUE(ScrollBarShown(hwnd_, SB_HORZ));
  EXPECT_TRUE(ScrollBarShown(hwnd_, SB_VERT));

  SCROLLINFO info;
  info.fMask = SIF_ALL;
  info.nMin = 0;
  info.nMax = 1000;
  info.nPage = 400;
  info.nPos = 900;
  EXPECT_EQ(SetScrollInfo(hwnd_, SB_HORZ, &info, TRUE), 601);  // at most max - page + 1
  SCROLLINFO read;
  read.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(hwnd_, SB_HORZ, &read));
  EXPECT_EQ(read.nMin, 0);
  EXPECT_EQ(read.nMax, 1000);
  EXPECT_EQ(read.nPage, 400u);
  EXPECT_EQ(read.nPos, 601);
  EXPECT_EQ(GetScrollPos(hwnd_, SB_VERT), 0);  // the other bar is its own

  // Nothing to scroll: disabled but shown with SIF_DISABLENOSCROLL, else hidden.
  info.nPage = 1001;
  info.fMask = SIF_ALL | SIF_DISABLENOSCROLL;
  EXPECT_EQ(SetScrollInfo(hwnd_, SB_HORZ, &info, TRUE), 0);
  EXPECT_TRUE(ScrollBarShown(hwnd_, SB_HORZ));
  EXPECT_FALSE(ScrollBarEnabled(hwnd_, SB_HORZ));
  info.nPage = 400;
  SetScrollInfo(hwnd_, SB_HORZ, &info, TRUE);
  EXPECT_TRUE(ScrollBarEnabled(hwnd_, SB_HORZ));
  info.fMask = SIF_ALL;
  info.nPage = 2000;
  SetScrollInfo(hwnd_, SB_VERT, &info, TRUE);
  EXPECT_FALSE(ScrollBarShown(hwnd_, SB_VERT));

  EXPECT_TRUE(EnableScrollBar(hwnd_, SB_BOTH, ESB_DISABLE_BOTH));
  EXPECT_FALSE(ScrollBarEnabled(hwnd_, SB_HORZ));
  EXPECT_EQ(SetScrollInfo(hwnd_, 7, &info, TRUE), 0);  // no such bar
  EXPECT_FALSE(GetScrollInfo(hwnd_, 7, &read));
  DestroyWindow(hwnd_);
  EXPECT_FALSE(GetScrollInfo(hwnd_, SB_HORZ, &read));
}

TEST_F(WindowScroll, ScrollWindowExMovesThePixelsAndInvalidatesWhatItUncovers) {
  MoveWindow(hwnd_, 0, 0, 100, 100, FALSE);
  PaintStripes();
  RECT uncovered{};
  // Content moves left by 10: column 0 now shows what column 10 showed.
  EXPECT_EQ(ScrollWindowEx(hwnd_, -10, 0, nullptr, nullptr, nullptr, &uncovered, SW_INVALIDATE), SIMPLEREGION);
  EXPECT_EQ(uncovered, (RECT{90, 0, 100, 100}));
  EXPECT_EQ(Update(), (RECT{90, 0, 100, 100}));
  EXPECT_EQ(Pixel(0, 5), RGB(10, 5, 0));
  EXPECT_EQ(Pixel(89, 5), RGB(99, 5, 0));

  PaintStripes();
  // Down by 20 within a clip rectangle: only the clip changes, its top strip is uncovered.
  const RECT clip{0, 0, 50, 60};
  EXPECT_EQ(ScrollWindowEx(hwnd_, 0, 20, nullptr, &clip, nullptr, &uncovered, SW_INVALIDATE), SIMPLEREGION);
  EXPECT_EQ(uncovered, (RECT{0, 0, 50, 20}));
  EXPECT_EQ(Pixel(10, 20), RGB(10, 0, 0));
  EXPECT_EQ(Pixel(10, 59), RGB(10, 39, 0));
  EXPECT_EQ(Pixel(10, 60), RGB(10, 60, 0));  // below the clip: unchanged
  EXPECT_EQ(Pixel(70, 30), RGB(70, 30, 0));

  // Without SW_INVALIDATE nothing waits to be painted; no move uncovers nothing.
  PaintStripes();
  EXPECT_EQ(ScrollWindowEx(hwnd_, 5, 5, nullptr, nullptr, nullptr, &uncovered, 0), SIMPLEREGION);
  EXPECT_EQ(Update(), (RECT{}));
  EXPECT_EQ(ScrollWindowEx(hwnd_, 0, 0, nullptr, nullptr, nullptr, &uncovered, SW_INVALIDATE), NULLREGION);
  // A pending update area moves with the pixels.
  ValidateRect(hwnd_, nullptr);
  const RECT pending{10, 10, 20, 20};
  InvalidateRect(hwnd_, &pending, FALSE);
  ScrollWindowEx(hwnd_, 30, 0, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(Update(), (RECT{40, 10, 50, 20}));
  EXPECT_EQ(ScrollWindowEx(nullptr, 1, 1, nullptr, nullptr, nullptr, nullptr, 0), ERROR);
}

TEST_F(WindowScroll, TopmostOrderAndMaximisedState) {
  auto topmost = [&] { return (GetWindowLongPtr(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; };
  EXPECT_TRUE(SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_TRUE(topmost());
  SetWindowPos(hwnd_, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
  EXPECT_TRUE(topmost());  // no z-order change asked
  SetWindowPos(hwnd_, HWND_NOTOPMOST, 5, 6, 70, 80, SWP_FRAMECHANGED);
  EXPECT_FALSE(topmost());
  RECT r;
  GetLayerWindowRect(hwnd_, &r);
  EXPECT_EQ(r, (RECT{5, 6, 75, 86}));

  EXPECT_FALSE(IsZoomed(hwnd_));
  ShowWindow(hwnd_, SW_MAXIMIZE);
  EXPECT_TRUE(IsZoomed(hwnd_));
  EXPECT_TRUE(IsLayerWindowVisible(hwnd_));
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  EXPECT_FALSE(IsZoomed(hwnd_));
  ShowWindow(hwnd_, SW_MAXIMIZE);
  ShowWindow(hwnd_, SW_MINIMIZE);
  EXPECT_FALSE(IsZoomed(hwnd_));

  // The style changes as asked and stays so.
  SetWindowLongPtr(hwnd_, GWL_STYLE, GetWindowLongPtr(hwnd_, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_THICKFRAME));
  EXPECT_EQ(GetWindowLongPtr(hwnd_, GWL_STYLE) & WS_THICKFRAME, 0);
}

TEST_F(WindowScroll, MonitorOfAWindow) {
  VirtualDesktop::Config config;
  config.width = 3520;
  config.height = 1080;
  config.monitors = {MonitorDesc{"\\\\.\\DISPLAY1", {0, 0, 1600, 900}, {0, 0, 1600, 860}, true},
                     MonitorDesc{"\\\\.\\DISPLAY2", {1600, 0, 3520, 1080}, {1600, 0, 3520, 1040}, false}};
  UseScreen(std::make_shared<VirtualDesktop>(config));
  auto workOf = [](HMONITOR m) {
    MONITORINFOEX info;
    return m != nullptr && GetMonitorInfo(m, &info) ? info.rcWork : RECT{};
  };
  MoveWindow(hwnd_, 1500, 100, 400, 300, FALSE);  // mostly on the second monitor
  EXPECT_EQ(workOf(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONULL)), (RECT{1600, 0, 3520, 1040}));
  MoveWindow(hwnd_, 1300, 100, 400, 300, FALSE);  // mostly on the first
  EXPECT_EQ(workOf(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONULL)), (RECT{0, 0, 1600, 860}));
  MoveWindow(hwnd_, 5000, 2000, 100, 100, FALSE);  // on none
  EXPECT_EQ(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_EQ(workOf(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY)), (RECT{0, 0, 1600, 860}));
  EXPECT_EQ(workOf(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST)), (RECT{1600, 0, 3520, 1040}));
  EXPECT_EQ(workOf(MonitorFromPoint(POINT{1700, 50}, MONITOR_DEFAULTTONULL)), (RECT{1600, 0, 3520, 1040}));
  EXPECT_EQ(workOf(MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY)), (RECT{0, 0, 1600, 860}));
  UseScreen(nullptr);
}

TEST_F(WindowScroll, ShownBarsTakeTheirStripsAndAnswerPresses) {
  MoveWindow(hwnd_, 0, 0, 300, 200, FALSE);
  PaintStripes();
  SCROLLINFO info;
  info.fMask = SIF_ALL;
  info.nMax = 1000;  // 1001 positions, 284 of them a page: the thumb is 284/1001 of the track
  info.nPage = 284;
  SetScrollInfo(hwnd_, SB_VERT, &info, TRUE);
  RECT client;
  GetClientRect(hwnd_, &client);
  EXPECT_EQ(client, (RECT{0, 0, 300, 200}));  // hidden bars take nothing
  ShowScrollBar(hwnd_, SB_VERT, TRUE);
  GetClientRect(hwnd_, &client);
  EXPECT_EQ(client, (RECT{0, 0, 300 - kScrollBarThickness, 200}));
  ShowScrollBar(hwnd_, SB_HORZ, TRUE);
  GetClientRect(hwnd_, &client);
  EXPECT_EQ(client, (RECT{0, 0, 284, 184}));

  // The picture shows the bars over the window's pixels: track, arrows and thumb.
  std::shared_ptr<Bitmap> picture = detail::ComposeWindow(hwnd_);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->GetPixel(10, 10), RGB(10, 10, 0));
  EXPECT_EQ(picture->GetPixel(292, 150), RGB(230, 230, 230));  // the vertical track
  EXPECT_EQ(picture->GetPixel(292, 30), RGB(160, 160, 160));   // its thumb, at the top
  EXPECT_EQ(picture->GetPixel(150, 192), RGB(230, 230, 230));  // the horizontal bar: idle, no thumb

  // Presses: arrows, the track on each side of the thumb, the thumb, and off the bars.
  struct Case {
    POINT at;
    bool onBar;
    int bar, code;
  } cases[] = {
      {{292, 5}, true, SB_VERT, SB_LINEUP},      {{292, 180}, true, SB_VERT, SB_LINEDOWN},
      {{292, 120}, true, SB_VERT, SB_PAGEDOWN},  {{292, 20}, true, SB_VERT, SB_THUMBTRACK},
      {{150, 192}, true, SB_HORZ, -1},           {{150, 100}, false, 0, 0},
      {{292, 190}, false, 0, 0},                  // the corner square is no bar's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at.x << "," << c.at.y);
    int bar = -5, code = -5, position = -5;
    EXPECT_EQ(detail::PressScrollBar(hwnd_, c.at, bar, code, position), c.onBar);
    if (!c.onBar) continue;
    EXPECT_EQ(bar, c.bar);
    EXPECT_EQ(code, c.code);
  }
  info.fMask = SIF_POS;
  info.nPos = 500;
  SetScrollInfo(hwnd_, SB_VERT, &info, TRUE);
  int bar = 0, code = 0, position = 0;
  EXPECT_TRUE(detail::PressScrollBar(hwnd_, POINT{292, 20}, bar, code, position));
  EXPECT_EQ(code, SB_PAGEUP);
  EXPECT_EQ(position, 500);
  // Dragging the thumb: the free track (152 - 43 pixels) spans the 717 positions.
  EXPECT_EQ(detail::DragScrollThumb(hwnd_, SB_VERT, 500, 0), 500);
  EXPECT_EQ(detail::DragScrollThumb(hwnd_, SB_VERT, 500, 10), 500 + 10 * 717 / 109);
  EXPECT_EQ(detail::DragScrollThumb(hwnd_, SB_VERT, 500, 1000), 717);
  EXPECT_EQ(detail::DragScrollThumb(hwnd_, SB_VERT, 500, -1000), 0);
}

}  // namespace
