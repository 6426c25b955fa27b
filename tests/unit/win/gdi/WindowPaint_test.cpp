// Painting windows headless: WM_PAINT from the queue, erasing with the class brush, window DCs on
// each window's surface, and the window picture with its children, also as PNG.
#include "win/ui/Paint.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/win/gdi/DrawTestSupport.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/ScreenDC.h"
#include "win/display/ScreenWindows.h"
#include "win/gdi/GdiHandle.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/WindowPicture.h"
#include "win/ui/WindowGeometry.h"

namespace {

using namespace uitest;
using drawtest::PictureAt;

constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kGreen = RGB(0, 160, 0);

// The procedure keeps its state in the window's extra bytes and not in globals: slot 0 is the
// colour the test sets, and the next slot counts paints. Several windows can therefore share it,
// each with its own colour and count.
LRESULT PaintProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    // BeginPaint also validates the update area. Without it WM_PAINT would keep coming back.
    HDC dc = BeginPaint(hwnd, &ps);
    // The class's extra bytes hold the colour to paint and a paint counter.
    const auto colour = static_cast<COLORREF>(GetWindowLongPtr(hwnd, 0));
    UniqueBrush brush(CreateSolidBrush(colour));
    // The fill leaves a margin of 5 pixels, so (1, 1) shows what erasing left there and (6, 6)
    // shows what this procedure painted.
    RECT inner{5, 5, 15, 15};
    FillRect(dc, inner, brush.get());
    SetWindowLongPtr(hwnd, sizeof(LONG_PTR), GetWindowLongPtr(hwnd, sizeof(LONG_PTR)) + 1);
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

const char* PaintClass() {
  // The static initialiser registers the class once per process. A failure is remembered, so the
  // expectation below reports it in each test that asks for the class.
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = PaintProc;
    // Two slots of pointer size: the colour and the paint counter.
    wc.cbWndExtra = 2 * sizeof(LONG_PTR);
    wc.lpszClassName = "HalvekPaintTest";
    // As with FillRect, a system colour is given as its index plus one in place of a brush handle.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    return RegisterClass(wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return "HalvekPaintTest";
}

// Dispatches what the queue holds now; the number of WM_PAINT messages among it.
int Pump() {
  int paints = 0;
  MSG msg;
  // WM_PAINT is produced anew for as long as an update area remains, so a window that never
  // validates would keep this loop running. The limit of 100 turns that into a wrong count.
  for (int i = 0; i < 100 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    paints += msg.message == WM_PAINT;
    DispatchMessage(&msg);
  }
  return paints;
}

TEST(WindowPaint, PaintMessagesComeWhileAnUpdateAreaWaitsAndOnlyThen) {
  TempRoot root;
  HWND hwnd = CreateWindowEx(0, PaintClass(), "paint", WS_OVERLAPPED, 10, 20, 40, 30, nullptr, 0, nullptr);
  ASSERT_NE(hwnd, nullptr);
  SetWindowLongPtr(hwnd, 0, kRed);
  EXPECT_EQ(Pump(), 0) << "a hidden window is not painted";
  // ShowWindow returns whether the window was visible before, so FALSE here is the expected answer
  // and not a failure.
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_EQ(Pump(), 1);
  EXPECT_EQ(Pump(), 0) << "BeginPaint validated the window";
  EXPECT_EQ(PictureAt(hwnd, 1, 1), GetSysColor(COLOR_WINDOW)) << "erased with the class brush";
  EXPECT_EQ(PictureAt(hwnd, 6, 6), kRed);

  SetWindowLongPtr(hwnd, 0, kGreen);
  RECT part{0, 0, 8, 8};
  ASSERT_TRUE(InvalidateRect(hwnd, &part, FALSE));
  RECT update;
  EXPECT_TRUE(GetUpdateRect(hwnd, &update, FALSE));
  // The window was valid before, so its update rectangle is exactly the part just invalidated.
  EXPECT_EQ(update, part);
  ASSERT_TRUE(InvalidateRect(hwnd, nullptr, FALSE));
  ASSERT_TRUE(ValidateRect(hwnd, nullptr));
  EXPECT_EQ(Pump(), 0) << "validated before the queue was read";
  ASSERT_TRUE(InvalidateRect(hwnd, nullptr, FALSE));
  ASSERT_TRUE(UpdateWindow(hwnd));
  // The count is 2: one paint from the first Pump and one from UpdateWindow. The area validated in
  // between added none, and no message was fetched from the queue for the second.
  EXPECT_EQ(GetWindowLongPtr(hwnd, sizeof(LONG_PTR)), 2) << "UpdateWindow painted at once";
  EXPECT_EQ(PictureAt(hwnd, 6, 6), kGreen);

  RECT rect;
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  // The rectangle is in screen coordinates with right and bottom exclusive: 10 + 40 and 20 + 30.
  EXPECT_EQ(rect, (RECT{10, 20, 50, 50}));
  ASSERT_TRUE(MoveWindow(hwnd, 0, 0, 60, 50, TRUE));
  ASSERT_TRUE(GetClientRect(hwnd, &rect));
  EXPECT_EQ(rect, (RECT{0, 0, 60, 50}));
  EXPECT_EQ(Pump(), 1) << "a new size repaints";
  // This point lies outside the old 40 by 30 window, so it shows that the surface grew and its new
  // part was erased.
  EXPECT_EQ(PictureAt(hwnd, 55, 45), GetSysColor(COLOR_WINDOW));
  DestroyWindow(hwnd);
  EXPECT_EQ(CreateWindowPicture(hwnd), nullptr);
}

TEST(WindowPaint, ThePictureHoldsVisibleChildrenClippedToTheirParentAndTheRegion) {
  TempRoot root;
  HWND top = CreateWindowEx(0, PaintClass(), "top", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 50, 40, nullptr, 0, nullptr);
  // The child reaches from (30, 20) to (70, 60) and so sticks out of its 50 by 40 parent, which
  // makes the clipping matter.
  HWND child = CreateWindowEx(0, PaintClass(), "", WS_CHILD | WS_VISIBLE, 30, 20, 40, 40, top, 7, nullptr);
  HWND hidden = CreateWindowEx(0, PaintClass(), "", WS_CHILD, 0, 0, 10, 10, top, 8, nullptr);
  ASSERT_TRUE(top && child && hidden);
  SetWindowLongPtr(top, 0, kRed);
  SetWindowLongPtr(child, 0, kGreen);
  SetWindowLongPtr(hidden, 0, kGreen);
  // One paint each for the top window and the visible child; the hidden child gets none.
  EXPECT_EQ(Pump(), 2);
  EXPECT_EQ(PictureAt(top, 6, 6), kRed);
  EXPECT_EQ(PictureAt(top, 1, 1), GetSysColor(COLOR_WINDOW)) << "the hidden child does not show";
  EXPECT_EQ(PictureAt(top, 36, 26), kGreen) << "the child's own (5, 5) lies at (35, 25)";
  EXPECT_EQ(ChildWindowFromPointDeep(top, POINT{36, 26}), child);
  // The hidden child covers this point, but the search skips windows that are not visible and
  // gives the parent.
  EXPECT_EQ(ChildWindowFromPointDeep(top, POINT{2, 2}), top);
  POINT p{0, 0};
  ASSERT_TRUE(ClientToScreen(child, &p));
  EXPECT_EQ(p, (POINT{30, 20}));

  // Drawing through GetDC reaches the surface; the picture is clipped to the window region.
  HDC dc = GetDC(child);
  ASSERT_NE(dc, nullptr);
  // The child's DC has its origin at the child's own corner, so this square lands at (30, 20) in
  // the top window's picture, and (31, 21) is inside it.
  FillRect(dc, RECT{0, 0, 2, 2}, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  EXPECT_EQ(ReleaseDC(child, dc), 1);
  EXPECT_EQ(PictureAt(top, 31, 21), RGB(0, 0, 0));
  // The window takes over the region handle, so it is passed raw; a UniqueRegion would delete it a
  // second time.
  ASSERT_TRUE(SetWindowRgn(top, CreateRectRgn(0, 0, 25, 40), FALSE));
  EXPECT_EQ(PictureAt(top, 36, 26), RGB(0, 0, 0)) << "outside the region";
  EXPECT_EQ(PictureAt(top, 6, 6), kRed);
  // GetWindowRgn fills an existing region with a copy, so an empty one is created first and the
  // test owns it.
  UniqueRegion copy(CreateRectRgn(0, 0, 0, 0));
  EXPECT_EQ(GetWindowRgn(top, copy.get()), SIMPLEREGION);
  // Right edge 25 is exclusive: column 24 is the last one inside.
  EXPECT_TRUE(PtInRegion(copy.get(), 24, 39));
  EXPECT_FALSE(PtInRegion(copy.get(), 25, 0));
  // An elliptic region keeps the middle and cuts the corners, symmetrically.
  ASSERT_TRUE(SetWindowRgn(top, CreateEllipticRgn(0, 0, 50, 40), FALSE));
  EXPECT_EQ(PictureAt(top, 12, 10), kRed);
  // The centre is (25, 20) and the radii are 25 and 20. The middle of pixel (6, 6) is 18.5 and
  // 13.5 away, and 0.548 + 0.456 is just over 1. For (12, 10) the sum is about 0.48, well inside.
  EXPECT_EQ(PictureAt(top, 6, 6), RGB(0, 0, 0)) << "just outside the curve";
  EXPECT_EQ(PictureAt(top, 0, 0), RGB(0, 0, 0));
  EXPECT_EQ(PictureAt(top, 49, 39), RGB(0, 0, 0));
  EXPECT_EQ(PictureAt(top, 0, 20), GetSysColor(COLOR_WINDOW)) << "the widest row reaches the sides";
  UniqueRegion round(CreateRoundRectRgn(0, 0, 20, 20, 8, 8));
  EXPECT_FALSE(PtInRegion(round.get(), 0, 0));
  // An 8 by 8 corner ellipse has a radius of 4, so the straight part of the top edge begins at
  // column 4.
  EXPECT_TRUE(PtInRegion(round.get(), 4, 0));
  EXPECT_TRUE(PtInRegion(round.get(), 0, 10));
  EXPECT_TRUE(PtInRegion(round.get(), 19, 10));
  EXPECT_FALSE(PtInRegion(round.get(), 19, 19));
  EXPECT_EQ(CreateEllipticRgn(0, 0, 70000, 10), nullptr);
  // A null region removes the clipping, so the PNG below holds the whole window again, child
  // included.
  SetWindowRgn(top, nullptr, FALSE);

  // The PNG holds the same pixels, read back by cairo.
  const std::string path = (root.path() / "top.png").string();
  ASSERT_TRUE(SaveWindowPicture(top, path));
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 50);
  EXPECT_EQ(cairo_image_surface_get_height(png), 40);
  const unsigned char* data = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  auto at = [&](int x, int y) {
    // Rows are stride bytes apart, not width * 4, since cairo may pad them. On a little-endian
    // machine a pixel is stored blue first, so red is byte 2.
    const unsigned char* px = data + y * stride + x * 4;
    return RGB(px[2], px[1], px[0]);
  };
  EXPECT_EQ(at(6, 6), kRed);
  EXPECT_EQ(at(36, 26), kGreen);
  EXPECT_EQ(at(31, 21), RGB(0, 0, 0));
  cairo_surface_destroy(png);
  // The directory does not exist, so writing fails, and that must come back as FALSE.
  EXPECT_FALSE(SaveWindowPicture(top, (root.path() / "missing" / "x.png").string()));
  DestroyWindow(top);
}

TEST(WindowPaint, ACrossThreadInvalidateWakesTheWindowsThread) {
  TempRoot root;
  Watchdog watchdog;
  // The counter is raised on the window's thread and read on this one, so it is atomic. It is
  // declared before loop because the handler keeps a reference to it.
  std::atomic<int> paints{0};
  LoopThread loop([&paints](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_PAINT) ++paints;
    return DefWindowProc(hwnd, message, wParam, lParam);
  });
  // SendMessage returns only once the window's thread has answered, so that thread is known to be
  // handling messages before the window is shown.
  SendMessage(loop.hwnd(), WM_NULL, 0, 0);
  ASSERT_TRUE(ShowWindow(loop.hwnd(), SW_SHOWNA) == FALSE);  // from this thread: the window's thread paints
  // The paint happens on another thread at a time of its own, so the test polls for up to 500 * 10
  // ms, about 5 seconds, and leaves as soon as the count moves.
  for (int i = 0; i < 500 && paints.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(paints.load(), 1);
  InvalidateRect(loop.hwnd(), nullptr, TRUE);
  for (int i = 0; i < 500 && paints.load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(paints.load(), 2);
  // Another round trip through the window's thread gives a surplus WM_PAINT a chance to be counted
  // before the final check.
  SendMessage(loop.hwnd(), WM_NULL, 0, 0);
  EXPECT_EQ(paints.load(), 2) << "DefWindowProc validated: no more WM_PAINT";
}

}  // namespace
