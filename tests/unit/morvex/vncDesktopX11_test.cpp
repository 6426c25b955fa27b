// The desktop on an X display of its own (Xvfb at depth 24, 16 and 8): the captured framebuffer
// against XGetImage of the root, the format told to clients, change hints and window moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "morvex/globals.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncBuffer.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncDesktopThread.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/display/Screen.h"
#include "win/ui/MessageQueue.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Content goes onto a private Xvfb display through the test's own Xlib connection, and the checks
// look at what a vncDesktop, reading the same display through the win layer, makes of it. SetUp
// starts the server, opens the test's connection and then points the win layer at the display, so
// a desktop started afterwards serves that screen. Painting and window changes are followed by
// XSync, because the desktop can only see what the server has already carried out. The fixture's
// tests run once per depth; the Caps Lock test stands apart with a server of its own.
constexpr int kWidth = 160;
constexpr int kHeight = 120;

class DesktopX11 : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
    xvfb_ = std::make_unique<peers::XvfbServer>(kWidth, kHeight, GetParam());
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    ASSERT_TRUE(win::UseX11Display(xvfb_->display()));
  }
  // Runs after a skipped SetUp too, which is why dpy_ may still be null here. Emptying this
  // thread's queue keeps leftover change hints from reaching the next test on the same thread.
  void TearDown() override {
    win::MSG msg;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
    }
    win::UseScreen(nullptr);
    if (dpy_) XCloseDisplay(dpy_);
  }

  // Pixel values the display really holds: colours allocated in its default colour map.
  unsigned long Colour(unsigned short r, unsigned short g, unsigned short b) {
    XColor c{};
    c.red = r, c.green = g, c.blue = b;
    c.flags = DoRed | DoGreen | DoBlue;
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. The
    // server may settle on a nearby colour the depth can hold, so callers paint with the returned
    // pixel and never compute one.
    EXPECT_TRUE(XAllocColor(dpy_, DefaultColormap(dpy_, DefaultScreen(dpy_)), &c));
    return c.pixel;
  }
  void Fill(Window w, int x, int y, int width, int height, unsigned long pixel) {
    GC gc = XCreateGC(dpy_, w, 0, nullptr);
    XSetForeground(dpy_, gc, pixel);
    XFillRectangle(dpy_, w, gc, x, y, width, height);
    XFreeGC(dpy_, gc);
    // Waits until the server has drawn the rectangle; without it the request could still sit in
    // this connection's buffer while the desktop captures.
    XSync(dpy_, False);
  }
  Window Root() { return RootWindow(dpy_, DefaultScreen(dpy_)); }
  // Lays 48 cells of 20 by 20 pixels, 8 across and 6 down. Each row starts three colours after the
  // one above: the counter has moved on by 8 and y / 20 adds 1, and 9 % 6 is 3. Rows thus begin
  // with red and yellow in turn, so a capture shifted by one cell in either direction does not
  // match.
  void PaintKnownContent() {
    const unsigned long colours[] = {Colour(65535, 0, 0), Colour(0, 65535, 0), Colour(0, 0, 65535),
                                     Colour(65535, 65535, 0), Colour(20000, 40000, 60000), Colour(65535, 65535, 65535)};
    int i = 0;
    for (int y = 0; y < kHeight; y += 20)
      for (int x = 0; x < kWidth; x += 20) Fill(Root(), x, y, 20, 20, colours[(i++ + y / 20) % 6]);
    // Covers 33, 17 to 74, 46 and so cuts across the cell edges, which also shows up errors
    // smaller than a cell.
    Fill(Root(), 33, 17, 41, 29, Colour(0, 0, 0));
  }

  // Destroyed with the fixture, after TearDown has closed dpy_, so the server outlives the
  // connection to it.
  std::unique_ptr<peers::XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
};

TEST_P(DesktopX11, TheFramebufferEqualsTheRootByteForByteInTheToldFormat) {
  PaintKnownContent();
  vncDesktop desktop;
  ASSERT_TRUE(desktop.Startup(true));
  const vncScreenFormat sf = desktop.GetScreenFormat();
  ASSERT_EQ(sf.width, kWidth);
  ASSERT_EQ(sf.height, kHeight);
  const rfb::PixelFormat& pf = sf.format;
  switch (GetParam()) {
    case 24:  // served as 32 bits
      EXPECT_EQ(pf.bitsPerPixel, 32);
      EXPECT_TRUE(pf.trueColour);
      EXPECT_EQ(pf.redMax, 255);
      EXPECT_EQ(pf.greenMax, 255);
      EXPECT_EQ(pf.blueMax, 255);
      EXPECT_EQ(pf.redShift, 16);
      EXPECT_EQ(pf.greenShift, 8);
      EXPECT_EQ(pf.blueShift, 0);
      break;
    case 16:
      EXPECT_EQ(pf.bitsPerPixel, 16);
      EXPECT_TRUE(pf.trueColour);
      EXPECT_EQ(pf.redMax, 31);
      EXPECT_EQ(pf.greenMax, 63);
      EXPECT_EQ(pf.blueMax, 31);
      EXPECT_EQ(pf.redShift, 11);
      EXPECT_EQ(pf.greenShift, 5);
      EXPECT_EQ(pf.blueShift, 0);
      break;
    // Depth 8 is served with a palette: the pixels are colour map indexes, so there are no maxima
    // or shifts to check.
    default:
      EXPECT_EQ(pf.bitsPerPixel, 8);
      EXPECT_FALSE(pf.trueColour);
  }
  vncLockGuard g(desktop.UpdateLock());
  desktop.Buffer().CaptureRegion(rfb::UpdateRegion(rfb::UpdateRect(0, 0, kWidth, kHeight)));
  const std::uint8_t* fb = desktop.Buffer().GetMainBuffer();
  ASSERT_NE(fb, nullptr);
  XImage* image = XGetImage(dpy_, Root(), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  // The comparison below uses one pixel size for both sides, so it means something only if they
  // agree.
  ASSERT_EQ(image->bits_per_pixel, pf.bitsPerPixel);
  // 640, 320 or 160 bytes at 32, 16 or 8 bits per pixel. XGetImage may pad its rows, so the image
  // is stepped by bytes_per_line while the framebuffer is stepped by the bare row length.
  const std::size_t row = std::size_t(kWidth) * (pf.bitsPerPixel / 8);
  int differing = 0;
  for (int y = 0; y < kHeight; ++y)
    if (std::memcmp(fb + y * row, image->data + std::size_t(y) * image->bytes_per_line, row) != 0) ++differing;
  XDestroyImage(image);
  EXPECT_EQ(differing, 0) << "rows that differ from XGetImage";
}

TEST_P(DesktopX11, ChangeHintsCoverAPaintedRectangleAndNotTheWholeScreen) {
  vncDesktop desktop;
  ASSERT_TRUE(desktop.Startup(true));  // the hints go to this thread
  desktop.SetHooksState(true);
  // Collects hints until they cover want (bounded in time).
  auto collect = [&](const rfb::UpdateRegion& want) {
    rfb::UpdateRegion hinted;
    win::MSG msg;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One paint may arrive as several hints, so they are united until nothing of want is left
    // over. On a timeout the partial region is returned and the caller's check fails instead of
    // the test hanging.
    while (!want.Subtract(hinted).IsEmpty() && std::chrono::steady_clock::now() < limit) {
      if (!win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (msg.message != g_msgUpdateDrawRect) continue;
      // top << 16 | left, bottom << 16 | right, signed 16 bits each
      auto s16 = [](std::uint64_t v) { return int(std::int16_t(std::uint16_t(v))); };
      // For the rectangle 60, 40, 100, 70, wParam is 40 << 16 | 60 and lParam is 70 << 16 | 100.
      // s16 drops the upper bits and restores the sign, so 0xFFFF reads as -1.
      hinted = hinted.Union(rfb::UpdateRegion(
          rfb::UpdateRect(s16(msg.wParam), s16(msg.wParam >> 16), s16(msg.lParam), s16(msg.lParam >> 16))));
    }
    return hinted;
  };
  // A first mark in a corner: once its hint is in, everything reported before it is gone.
  Fill(Root(), 0, 0, 4, 4, Colour(0, 0, 65535));
  const rfb::UpdateRegion mark(rfb::UpdateRect(0, 0, 4, 4));
  ASSERT_TRUE(mark.Subtract(collect(mark)).IsEmpty());
  Fill(Root(), 60, 40, 40, 30, Colour(65535, 0, 0));
  const rfb::UpdateRegion painted(rfb::UpdateRect(60, 40, 100, 70));
  const rfb::UpdateRegion hinted = collect(painted);
  desktop.SetHooksState(false);
  EXPECT_TRUE(painted.Subtract(hinted).IsEmpty());
  // Hints may be larger than the 1200 painted pixels, but together they must span less than the
  // screen's 19200; a desktop that simply reported everything as changed would fail here.
  EXPECT_LT(hinted.GetBoundingRect().Area(), std::uint64_t(kWidth) * kHeight);
}

TEST_P(DesktopX11, MovingTheFocusedWindowYieldsACopy) {
  vncDesktop desktop;
  ASSERT_TRUE(desktop.Startup(true));
  const Window w = XCreateSimpleWindow(dpy_, Root(), 10, 10, 50, 40, 0, 0, Colour(65535, 0, 0));
  XMapWindow(dpy_, w);
  XSync(dpy_, False);
  // The move detector follows the foreground window, so this one needs the focus. X refuses the
  // focus to a window that is not viewable, hence the mapping first.
  XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
  XSync(dpy_, False);
  auto thread = std::make_unique<vncDesktopThread>(&desktop, nullptr);  // never started
  rfb::SimpleUpdateTracker first;
  // Only records the rectangle 10, 10, 60, 50; a move needs an earlier position to compare with.
  EXPECT_FALSE(thread->DetectWindowMove(first));  // first seen
  XMoveWindow(dpy_, w, 40, 30);
  XSync(dpy_, False);
  rfb::SimpleUpdateTracker tracker;
  tracker.EnableCopyRect(true);
  ASSERT_TRUE(thread->DetectWindowMove(tracker));
  rfb::UpdateInfo info;
  tracker.GetUpdate(info);
  ASSERT_EQ(info.copied.size(), 1u);
  EXPECT_EQ(info.copied[0], rfb::UpdateRect(40, 30, 90, 70));
  // The offset is new position minus old: 40 - 10 and 30 - 10. The copied rectangle is the
  // destination, not the source.
  EXPECT_EQ(info.copyOffset, rfb::UpdateOffset(30, 20));
  XDestroyWindow(dpy_, w);
  XSync(dpy_, False);
  thread.reset();
}

// Caps Lock locked on the display is unlocked by the session start's toggle release, as the
// display's own keyboard state tells; released again, an unlocked key stays unlocked.
TEST(ToggleKeysX11, CapsLockIsUnlockedOnTheDisplay) {
  if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
  peers::XvfbServer xvfb(kWidth, kHeight, 24);
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  ASSERT_TRUE(win::UseX11Display(xvfb.display()));
  auto locked = [dpy] {
    XkbStateRec state{};
    XSync(dpy, False);
    return XkbGetState(dpy, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0;
  };
  ASSERT_TRUE(XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask));
  ASSERT_TRUE(locked());
  ReleaseToggleKey(0x14);
  EXPECT_FALSE(locked());
  // A release that blindly pressed the key would lock it again here.
  ReleaseToggleKey(0x14);
  EXPECT_FALSE(locked());
  win::UseScreen(nullptr);
  XCloseDisplay(dpy);
}

INSTANTIATE_TEST_SUITE_P(Depths, DesktopX11, ::testing::Values(24, 16, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return "Depth" + std::to_string(i.param); });

}  // namespace
