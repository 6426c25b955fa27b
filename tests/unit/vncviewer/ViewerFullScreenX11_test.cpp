// Full screen on a real X display: the session's frame, shown by the presenter on an Xvfb display of
// the test's own, covers the monitor as an X window above the others, and leaving gives back its
// place.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tests/peers/viewer_frame_session.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "tests/unit/win/display/XvfbFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "vncviewer/ClientConnection.h"
#include "win/display/X11Presenter.h"
#include "win/ui/Attention.h"
#include "win/ui/Controls.h"
#include "win/ui/WindowGeometry.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace win;

class FullScreenX11 : public displaytest::XvfbTest {
 protected:
  void TearDown() override {
    conn_.reset();
    for (HWND h : {other_, frame_})
      if (h != nullptr && IsWindow(h)) DestroyWindow(h);
    StopPresenter();
    XvfbTest::TearDown();
  }
  bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The X window's place on the root and whether it is mapped.
  bool Geometry(::Window w, RECT& r) {
    XWindowAttributes a;
    if (w == 0 || !XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return false;
    r = RECT{a.x, a.y, a.x + a.width, a.y + a.height};
    return true;
  }
  bool Placed(HWND hwnd, const RECT& expected) {
    RECT r{};
    const bool ok = Eventually([&] {
      return Geometry(PresenterXWindow(hwnd), r) && r == expected;
    });
    if (!ok) ADD_FAILURE() << "placed at " << r.left << "," << r.top << " " << r.right << "," << r.bottom;
    return ok;
  }
  // Runs the test thread's posted messages (the frame's) until the condition holds.
  bool PumpUntil(const std::function<bool()>& condition) {
    return Eventually([&] {
      MSG msg;
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      return condition();
    });
  }
  void Press(int x, int y, bool down) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, down, CurrentTime);
    XSync(dpy_, False);
  }
  unsigned long PixelAt(::Window w, int x, int y) {
    XImage* image = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }
  // The root's topmost child.
  ::Window TopOfStack() {
    ::Window root, parent, *children = nullptr, top = 0;
    unsigned count = 0;
    if (XQueryTree(dpy_, Root(), &root, &parent, &children, &count) && count > 0) top = children[count - 1];
    if (children) XFree(children);
    return top;
  }

  viewertest::RecordingUi ui_;
  uitest::Handler frameProc_;
  HWND frame_ = nullptr, view_ = nullptr, other_ = nullptr;
  std::unique_ptr<ClientConnection> conn_;
};

TEST_F(FullScreenX11, TheFrameCoversTheMonitorAboveTheOthersAndComesBack) {
  START_XVFB(1280, 800, 24);
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  unsetenv("HALVEK_HEADLESS");
  ASSERT_TRUE(StartPresenter(xvfb_->display()));
  uitest::RegisterHandlerClass();
  frame_ = CreateWindowEx(0, uitest::kHandlerClass, "session", WS_OVERLAPPEDWINDOW | WS_HSCROLL | WS_VSCROLL, 100, 80,
                          600, 400, nullptr, 0, nullptr);
  view_ = CreateWindowEx(0, uitest::kHandlerClass, "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, frame_, 1, nullptr);
  VNCOptions opts;
  opts.autoScale = opts.clientScaling = false;
  conn_ = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", 1, ui_);
  conn_->SetSessionWindows(frame_, view_, nullptr, nullptr);
  conn_->SetFramebufferSize(1920, 1080);
  conn_->SizeWindows();
  ShowWindow(frame_, SW_SHOWNORMAL);
  ASSERT_TRUE(Placed(frame_, (RECT{100, 80, 700, 480})));

  conn_->SetFullScreen();
  ASSERT_TRUE(conn_->IsFullScreen());
  EXPECT_TRUE(Placed(frame_, (RECT{-1, -1, 1282, 802}))) << "the monitor grown by 1 and 2 pixels";
  EXPECT_TRUE(Eventually([&] { return TopOfStack() == PresenterXWindow(frame_); }));

  // Another window made and raised afterwards stays below the full-screen frame.
  other_ = CreateWindowEx(0, uitest::kHandlerClass, "other", WS_OVERLAPPEDWINDOW, 50, 50, 200, 100, nullptr, 0, nullptr);
  ShowWindow(other_, SW_SHOWNORMAL);
  SetForegroundWindow(other_);
  ASSERT_TRUE(Eventually([&] { return PresenterXWindow(other_) != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the presenter restack
  EXPECT_TRUE(Eventually([&] { return TopOfStack() == PresenterXWindow(frame_); }));

  conn_->SetFullScreen();  // leaves it
  EXPECT_FALSE(conn_->IsFullScreen());
  EXPECT_TRUE(Placed(frame_, (RECT{100, 80, 700, 480})));
  SetForegroundWindow(other_);
  EXPECT_TRUE(Eventually([&] { return TopOfStack() == PresenterXWindow(other_); })) << "no longer kept on top";
}

// The frame's scroll bars on the display: drawn in its X window, and a click on the arrow or a
// drag of the thumb scrolls the picture.
TEST_F(FullScreenX11, TheFramesScrollBarsScrollThePicture) {
  START_XVFB(1280, 800, 24);
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  unsetenv("HALVEK_HEADLESS");
  ASSERT_TRUE(StartPresenter(xvfb_->display()));
  uitest::RegisterHandlerClass();
  frameProc_ = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    LRESULT result = 0;
    if (conn_ && conn_->HandleSizingMessage(m, w, l, result)) return result;
    return DefWindowProc(h, m, w, l);
  };
  frame_ = CreateWindowEx(0, uitest::kHandlerClass, "session", WS_OVERLAPPEDWINDOW | WS_HSCROLL | WS_VSCROLL, 100, 80,
                          600, 400, nullptr, 0, &frameProc_);
  view_ = CreateWindowEx(0, uitest::kHandlerClass, "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, frame_, 1, nullptr);
  VNCOptions opts;
  opts.autoScale = opts.clientScaling = false;
  conn_ = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", 1, ui_);
  conn_->SetSessionWindows(frame_, view_, nullptr, nullptr);
  conn_->SetFramebufferSize(1920, 1080);
  conn_->SizeWindows();
  ShowWindow(frame_, SW_SHOWNORMAL);
  ASSERT_TRUE(Placed(frame_, (RECT{100, 80, 700, 480})));
  const ::Window xwin = PresenterXWindow(frame_);
  // The vertical bar at the right edge, the horizontal one at the bottom.
  EXPECT_TRUE(Eventually([&] { return PixelAt(xwin, 592, 200) == 0xE6E6E6 || PixelAt(xwin, 592, 200) == 0xA0A0A0; }));
  EXPECT_TRUE(Eventually([&] { return PixelAt(xwin, 300, 392) == 0xE6E6E6 || PixelAt(xwin, 300, 392) == 0xA0A0A0; }));

  // The down arrow: one line (2 pixels) down.
  Press(100 + 592, 80 + 376, true);
  Press(100 + 592, 80 + 376, false);
  EXPECT_TRUE(PumpUntil([&] { return conn_->VScrollPos() == 2; }));
  // The thumb dragged to the bottom of its track: the last rows show.
  Press(100 + 592, 80 + 20, true);
  XTestFakeMotionEvent(dpy_, -1, 100 + 592, 80 + 390, CurrentTime);
  XSync(dpy_, False);
  EXPECT_TRUE(PumpUntil([&] { return conn_->VScrollPos() == 1080 - 384; })) << conn_->VScrollPos();
  Press(100 + 592, 80 + 390, false);
  // The horizontal track right of its thumb: a page (a quarter of 584) to the right.
  Press(100 + 500, 80 + 392, true);
  Press(100 + 500, 80 + 392, false);
  EXPECT_TRUE(PumpUntil([&] { return conn_->HScrollPos() == 584 / 4; })) << conn_->HScrollPos();
}

// A session's own frame, its window thread running the session's loop, against a scripted server
// whose screen is larger than the monitor: the scaling cycle or the maximise command takes it to
// full screen over the monitor, and maximise again gives back its place.
TEST_F(FullScreenX11, TheSessionFrameGoesToFullScreenAndBack) {
  START_XVFB(640, 480, 24);
  uitest::Watchdog watchdog(std::chrono::seconds(90));
  unsetenv("HALVEK_HEADLESS");
  ASSERT_TRUE(StartPresenter(xvfb_->display()));
  struct EnterCase {
    const char* what;
    WPARAM command;
  };
  for (const EnterCase& c : {EnterCase{"the scaling cycle", 119}, EnterCase{"maximise", SC_MAXIMIZE}}) {
    SCOPED_TRACE(c.what);
    viewertest::ScriptedPeer peer([](viewertest::PeerSide& s) {
      s.Write(viewertest::Version(3));
      s.Read(12);
      s.U32(1);  // no authentication
      s.Read(1);  // ClientInit
      s.Write(viewertest::ServerInit(800, 600, "larger"));
      s.Read(20);  // SetPixelFormat
      const viewertest::Bytes head = s.Read(4);  // SetEncodings
      if (head.size() == 4) s.Read((std::size_t(head[2]) << 8 | head[3]) * 4);
    });
    peer.KeepOpenAfterScript();
    VNCOptions opts;
    opts.showToolbar = false;
    opts.autoScale = opts.clientScaling = false;
    opts.scalePercent = 100;
    viewertest::FrameSession session(opts, peer.port(), false);
    ASSERT_TRUE(session.ok());
    const HWND frame = session.frame();
    // Laid out as a session first: the picture larger than the screen, the frame fills it.
    ASSERT_TRUE(Placed(frame, (RECT{0, 0, 640, 480})));
    SetWindowPos(frame, nullptr, 40, 30, 320, 240, SWP_NOZORDER | SWP_SHOWWINDOW);
    ASSERT_TRUE(Placed(frame, (RECT{40, 30, 360, 270})));

    SendMessage(frame, WM_SYSCOMMAND, c.command, 0);
    EXPECT_TRUE(Placed(frame, (RECT{-1, -1, 642, 482}))) << "the monitor grown by 1 and 2 pixels";
    EXPECT_TRUE(Eventually([&] { return TopOfStack() == PresenterXWindow(frame); }));

    SendMessage(frame, WM_SYSCOMMAND, SC_MAXIMIZE, 0);  // leaves it
    EXPECT_TRUE(Placed(frame, (RECT{40, 30, 360, 270})));
    EXPECT_TRUE(session.Close());
  }
}

}  // namespace
