// One window of an Xvfb display served alone, as the project's viewer sees it: its single-window
// message picks the window by a point, the viewer's framebuffer becomes the window (its pixels at
// its offset on the display), follows it, and becomes the whole screen again when the window goes;
// the viewer's pointer events are dropped while the shared area changes.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <memory>
#include <string>

#include "morvex/vncClientHooks.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/PatternWindow.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"
#include "win/display/Screen.h"

namespace {

using viewertest::Session;
using viewertest::WaitFor;

constexpr int kBasePort = 47970;
constexpr int kWidth = 400, kHeight = 300;

// The defaults, except that a pointer event that gets past the changing-area gate is counted
// (and not injected: no window of ours is under it), and a key is counted and never typed.
class ProbeHooks : public vncServerOnlyHooks {
 public:
  bool PointIsOnMainWindow(int, int) override {
    ++pointers;
    return false;
  }
  bool ForegroundIsOwnWindow() override {
    ++keys;
    return true;
  }
  std::atomic<int> pointers{0};
  std::atomic<int> keys{0};
};

ProbeHooks& Hooks() {
  static ProbeHooks* hooks = new ProbeHooks;  // protocol threads may outlive the test
  return *hooks;
}

peers::RgbImage Crop(const peers::RgbImage& from, int x, int y, int w, int h) {
  peers::RgbImage out;
  out.width = w;
  out.height = h;
  for (int row = y; row < y + h; ++row) out.rgb.insert(out.rgb.end(), from.At(x, row), from.At(x + w, row));
  return out;
}

class OrvaneSingleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0');
    if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
    display_ = std::make_unique<peers::XvfbServer>(kWidth, kHeight);
    // A photo as the root's background; the painter also hides the cursor.
    ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, display_->Env()).exitCode, 0);
    window_ = std::make_unique<peers::PatternWindow>(display_->display(), 60, 40, 200, 120);
    ASSERT_TRUE(window_->ok());
    ASSERT_TRUE(win::UseX11Display(display_->display()));
    ASSERT_TRUE(peers::StartServing(server_, kBasePort, Hooks()));
    VNCOptions options;
    options.preferredEncoding = rfb::HextileEncoding;
    options.preset = 3;  // a chosen encoding: no autodetect
    session_ = std::make_unique<Session>(server_.ListeningPort(), options, server_.SessionPassword());
    ASSERT_TRUE(session_->ok());
    ASSERT_EQ(Shows(0, 0, kWidth, kHeight), "") << "the whole screen first";
  }
  void TearDown() override {
    session_.reset();
    peers::StopServing(server_);
  }

  // Empty once the viewer's framebuffer is the display's area (x, y, w, h).
  std::string Shows(int x, int y, int w, int h) {
    return session_->WaitForPicture([&] { return Crop(peers::GrabDisplay(display_->display()), x, y, w, h); });
  }
  vncDesktop* Desktop() { return server_.GetDesktopPointer(); }
  // Messages are handled in order: once a key sent now is in, everything sent before is too.
  bool Handled() {
    const int keys = Hooks().keys;
    session_->conn().SendKeyEvent(XK_a, true);
    return WaitFor([&] { return Hooks().keys == keys + 1; });
  }

  std::unique_ptr<peers::XvfbServer> display_;
  std::unique_ptr<peers::PatternWindow> window_;
  vncServer server_;
  std::unique_ptr<Session> session_;
};

TEST_F(OrvaneSingleWindow, TheWindowAtThePointIsServedAloneFollowedAndLeftWhenItIsUnmapped) {
  ASSERT_TRUE(session_->conn().SendSingleWindow(100, 80));
  EXPECT_EQ(Shows(60, 40, 200, 120), "") << "the window alone, from its offset";
  ASSERT_NE(Desktop(), nullptr);
  EXPECT_EQ(Desktop()->GetCaptureRect(), rfb::UpdateRect(60, 40, 260, 160));
  EXPECT_EQ(Desktop()->GetScreenFormat().width, kWidth) << "the server's framebuffer keeps the screen's size";

  window_->Move(190, 170);
  EXPECT_EQ(Shows(190, 170, 200, 120), "") << "moved";

  window_.reset();  // unmapped and gone: sharing ends, the viewer gets the whole screen again
  EXPECT_EQ(Shows(0, 0, kWidth, kHeight), "");
  EXPECT_FALSE(server_.SingleWindow());
  EXPECT_EQ(session_->ui().Ended(), 0);
}

TEST_F(OrvaneSingleWindow, AWindowTooSmallIsNotServedAndOneGrownOverTheScreenGivesTheScreenBack) {
  Display* dpy = XOpenDisplay(display_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  const int screen = DefaultScreen(dpy);
  auto map = [&](int x, int y, int w, int h, unsigned long pixel) {
    const Window w1 = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), 0, 0, pixel);
    XMapRaised(dpy, w1);
    XSync(dpy, False);
    return w1;
  };
  // 127 pixels wide: the viewer keeps the whole screen.
  const Window small = map(280, 200, 127, 80, WhitePixel(dpy, screen));
  ASSERT_TRUE(session_->conn().SendSingleWindow(300, 220));
  ASSERT_TRUE(Handled());
  ASSERT_TRUE(WaitFor([&] { return !server_.SingleWindow() && !Desktop()->SharingEnding(); }));
  EXPECT_EQ(Shows(0, 0, kWidth, kHeight), "");
  XDestroyWindow(dpy, small);

  const Window grown = map(20, 150, 150, 100, BlackPixel(dpy, screen));
  ASSERT_TRUE(session_->conn().SendSingleWindow(50, 200));
  ASSERT_EQ(Shows(20, 150, 150, 100), "");
  // Larger: the viewer's framebuffer grows with it.
  XMoveResizeWindow(dpy, grown, 30, 140, 260, 150);
  XSync(dpy, False);
  EXPECT_EQ(Shows(30, 140, 260, 150), "");
  XMoveResizeWindow(dpy, grown, 0, 0, kWidth, kHeight);
  XSync(dpy, False);
  EXPECT_EQ(Shows(0, 0, kWidth, kHeight), "");
  EXPECT_FALSE(server_.SingleWindow());
  EXPECT_EQ(session_->ui().Ended(), 0);
  XDestroyWindow(dpy, grown);
  XCloseDisplay(dpy);
}

TEST_F(OrvaneSingleWindow, PointerEventsCountOnlyAfterTheChangedAreaWasSent) {
  vncDesktop* desktop = Desktop();
  ASSERT_NE(desktop, nullptr);
  auto pointerThenKey = [&] {
    const int keys = Hooks().keys;
    session_->conn().SendPointerEvent(30, 30, 0);
    session_->conn().SendKeyEvent(XK_a, true);
    session_->conn().SendKeyEvent(XK_a, false);
    // Messages are handled in order: once the keys are in, so is the pointer event.
    return WaitFor([&] { return Hooks().keys == keys + 2; });
  };
  int pointers = Hooks().pointers;
  ASSERT_TRUE(pointerThenKey());
  EXPECT_EQ(Hooks().pointers, pointers + 1) << "nothing changing: the pointer counts";
  pointers = Hooks().pointers;
  {
    // Held, the update lock keeps both the desktop and the update thread from going on.
    vncLockGuard g(desktop->UpdateLock());
    desktop->SetSW(100, 80);  // what the viewer's message does
    ASSERT_TRUE(ClientHooks().SharedAreaChanging());
    ASSERT_TRUE(pointerThenKey());
    EXPECT_EQ(Hooks().pointers, pointers) << "dropped while the shared area changes";
  }
  EXPECT_EQ(Shows(60, 40, 200, 120), "");
  ASSERT_TRUE(WaitFor([&] { return !ClientHooks().SharedAreaChanging(); })) << "cleared once the update went out";
  ASSERT_TRUE(pointerThenKey());
  EXPECT_EQ(Hooks().pointers, pointers + 1);

  // The same window chosen again changes nothing on the screen: it is sent again all the same,
  // and the pointer counts once it is.
  pointers = Hooks().pointers;
  {
    vncLockGuard g(desktop->UpdateLock());
    desktop->SetSW(150, 100);
    ASSERT_TRUE(pointerThenKey());
    EXPECT_EQ(Hooks().pointers, pointers);
  }
  ASSERT_TRUE(WaitFor([&] { return !ClientHooks().SharedAreaChanging(); }));
  ASSERT_TRUE(pointerThenKey());
  EXPECT_EQ(Hooks().pointers, pointers + 1);
  EXPECT_EQ(session_->ui().Ended(), 0);
}

}  // namespace
