// Automatic quality between the project's viewer and Orvane's served side on loopback: the frame
// shows the served Xvfb screen's exact colours, and choosing "Optimize quality" in the session's
// options keeps the session and moves it to ZRLE in full colour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "res/dialogs.h"
#include "res/resource.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/TigerVncServer.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_displays.h"
#include "tests/peers/viewer_frame_session.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"
#include "win/display/Screen.h"
#include "win/display/X11Presenter.h"
#include "win/ui/Dialog.h"
#include "win/ui/Window.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Millis = std::chrono::milliseconds;
using viewertest::FrameSession;
using viewertest::WaitFor;

constexpr int kW = 640, kH = 480;
constexpr unsigned long kBackground = 0x3a6ea5, kGrey = 0x808080;
constexpr int kBasePort = 48310;
constexpr int kCursorCorner = 32;

std::uint32_t At(XImage* image, int x, int y) { return std::uint32_t(XGetPixel(image, x, y) & 0xFFFFFF); }

class ViewerQuality : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0');
    if (!viewertest::HavePrograms({"Xvfb"})) GTEST_SKIP() << "Xvfb is not installed";
    viewerDisplay_ = std::make_unique<peers::XvfbServer>(1024, 768);
    served_ = std::make_unique<peers::XvfbServer>(kW, kH);
    unsetenv("HALVEK_HEADLESS");
    ASSERT_TRUE(win::StartPresenter(viewerDisplay_->display()));
    viewer_ = XOpenDisplay(viewerDisplay_->display().c_str());
    ASSERT_NE(viewer_, nullptr);
    // The served desktop: a plain background with a grey window, the pointer hidden.
    screen_ = XOpenDisplay(served_->display().c_str());
    ASSERT_NE(screen_, nullptr);
    const Window root = DefaultRootWindow(screen_);
    XSetWindowBackground(screen_, root, kBackground);
    XClearWindow(screen_, root);
    const Window grey = XCreateSimpleWindow(screen_, root, 120, 90, 300, 200, 0, 0, kGrey);
    XMapRaised(screen_, grey);
    XWarpPointer(screen_, None, root, 0, 0, 0, 0, kW - 1, kH - 1);
    XSync(screen_, False);
    ASSERT_TRUE(win::UseX11Display(served_->display()));
    ASSERT_TRUE(peers::StartServing(server_, kBasePort));
  }
  void TearDown() override {
    peers::StopServing(server_);
    win::StopPresenter();
    if (viewer_ != nullptr) XCloseDisplay(viewer_);
    if (screen_ != nullptr) XCloseDisplay(screen_);
  }

  // Empty once the frame's X window shows the served screen (XGetImage of its root) at every
  // pixel, else the last difference.
  std::string ShowsServedScreen(FrameSession& s) {
    std::string diff = "no X window";
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(Millis(25));
      const unsigned long w = win::PresenterXWindow(s.frame());
      if (w == 0) continue;
      XImage* shown = XGetImage(viewer_, w, 0, 0, unsigned(s.width()), unsigned(s.height()), AllPlanes, ZPixmap);
      XImage* served = XGetImage(screen_, DefaultRootWindow(screen_), 0, 0, kW, kH, AllPlanes, ZPixmap);
      diff.clear();
      if (shown == nullptr || served == nullptr) diff = "no picture";
      long wrong = 0;
      int fx = -1, fy = -1, lx = -1, ly = -1;
      for (int y = 0; y < kH && diff.empty(); ++y)
        for (int x = 0; x < kW; ++x)
          if (!Skipped(s, x, y) && At(shown, x, y) != At(served, x, y)) {
            if (wrong++ == 0) fx = x, fy = y;
            lx = x, ly = y;
          }
      if (wrong != 0) {
        char text[160];
        std::snprintf(text, sizeof text, "%ld pixels differ, first at (%d, %d): %06x, served %06x; last at (%d, %d)",
                      wrong, fx, fy, At(shown, fx, fy), At(served, fx, fy), lx, ly);
        diff = text;
      }
      if (shown != nullptr) XDestroyImage(shown);
      if (served != nullptr) XDestroyImage(served);
      if (diff.empty()) return "";
    }
    return diff;
  }

  // A window whose background pixmap is noise, repainted by the X server itself.
  void NoiseWindow(int x, int y, int w, int h) {
    const Window root = DefaultRootWindow(screen_);
    const int depth = DefaultDepth(screen_, DefaultScreen(screen_));
    const Pixmap pixmap = XCreatePixmap(screen_, root, unsigned(w), unsigned(h), unsigned(depth));
    XImage* image = XGetImage(screen_, root, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    std::uint32_t seed = 12345;
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) {
        seed = seed * 1664525u + 1013904223u;
        XPutPixel(image, col, row, seed >> 8 & 0xFFFFFF);
      }
    const GC gc = XCreateGC(screen_, pixmap, 0, nullptr);
    XPutImage(screen_, pixmap, gc, image, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XFreeGC(screen_, gc);
    XDestroyImage(image);
    const Window window = XCreateSimpleWindow(screen_, root, x, y, unsigned(w), unsigned(h), 0, 0, 0);
    XSetWindowBackgroundPixmap(screen_, window, pixmap);
    XFreePixmap(screen_, pixmap);
    XMapRaised(screen_, window);
    XSync(screen_, False);
  }

  // The toolbar's handle and the corner where the served side draws the pointer are left out.
  static bool Skipped(FrameSession& s, int x, int y) {
    const win::RECT bar = s.ToolbarArea();
    if (x >= bar.left && x < bar.right && y >= bar.top && y < bar.bottom) return true;
    return x >= kW - kCursorCorner && y >= kH - kCursorCorner;
  }

  // Opens the session's Connection Options (command 1020) and returns the dialog.
  win::HWND OpenOptions(FrameSession& s) {
    win::PostMessage(s.frame(), win::WM_SYSCOMMAND, 1020, 0);
    win::HWND dialog = nullptr;
    WaitFor([&] {
      dialog = win::FindWindow(win::kDialogClass, nullptr);
      return dialog != nullptr && win::GetDlgItem(dialog, IDC_OPT_PRESET) != nullptr;
    });
    return dialog;
  }
  static std::string Text(win::HWND dialog, int id) {
    char text[256] = {};
    win::GetDlgItemText(dialog, id, text, sizeof text);
    return text;
  }
  static bool Close(win::HWND dialog, int button) {
    win::PostMessage(dialog, win::WM_COMMAND, win::MAKEWPARAM(button, win::BN_CLICKED), 0);
    return WaitFor([&] { return !win::IsWindow(dialog); });
  }

  VNCOptions Options() {
    VNCOptions opts;
    opts.preset = kPresetAutomatic;
    opts.ApplyQuickOption();  // as the application's defaults get it
    opts.password = server_.SessionPassword();
    opts.showToolbar = false;
    return opts;
  }

  std::unique_ptr<peers::XvfbServer> viewerDisplay_, served_;
  Display* viewer_ = nullptr;
  Display* screen_ = nullptr;
  vncServer server_;
};

TEST_F(ViewerQuality, AutomaticQualityOnLoopbackShowsTheServedColours) {
  FrameSession s(Options(), server_.ListeningPort());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s.width(), kW);
  EXPECT_EQ(ShowsServedScreen(s), "");
  // A window of noise: an update large enough to be timed, so the rate is measured and shown.
  NoiseWindow(360, 40, 240, 200);
  EXPECT_EQ(ShowsServedScreen(s), "");
  win::HWND dialog = OpenOptions(s);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(Text(dialog, IDC_OPT_STATUS_ENCODING), "ZRLE");
  EXPECT_EQ(Text(dialog, IDC_OPT_STATUS_COLOURS), "Maximum");
  // The rate shows once enough updates were timed; a loaded machine may have timed fewer so far,
  // so a few more windows of noise are shown while it is empty.
  for (int more = 0; more < 5 && Text(dialog, IDC_OPT_STATUS_RATE).empty(); ++more) {
    ASSERT_TRUE(Close(dialog, win::IDCANCEL));
    NoiseWindow(40 + 60 * more, 260, 240, 200);
    EXPECT_EQ(ShowsServedScreen(s), "");
    dialog = OpenOptions(s);
    ASSERT_NE(dialog, nullptr);
  }
  EXPECT_NE(Text(dialog, IDC_OPT_STATUS_RATE), "") << "KByte/s read";
  EXPECT_TRUE(Close(dialog, win::IDCANCEL));
}

TEST_F(ViewerQuality, OptimizeQualityKeepsTheSessionInZrleWithFullColour) {
  FrameSession s(Options(), server_.ListeningPort());
  ASSERT_TRUE(s.ok());
  win::HWND dialog = OpenOptions(s);
  ASSERT_NE(dialog, nullptr);
  win::SendDlgItemMessage(dialog, IDC_OPT_PRESET, win::CB_SETCURSEL, 1, 0);
  win::SendMessage(dialog, win::WM_COMMAND, win::MAKEWPARAM(IDC_OPT_PRESET, win::CBN_SELCHANGE),
                   reinterpret_cast<win::LPARAM>(win::GetDlgItem(dialog, IDC_OPT_PRESET)));
  {
    // The screen keeps changing while the new format and encoding are taken: updates are under way.
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      Display* d = XOpenDisplay(served_->display().c_str());
      if (d == nullptr) return;
      const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 450, 300, 120, 90, 0, 0, 0);
      XMapRaised(d, w);
      for (unsigned long i = 0; i < 200 && !stop; ++i) {
        XSetWindowBackground(d, w, (i * 0x1f3b7d) & 0xFFFFFF);
        XClearWindow(d, w);
        XSync(d, False);
        std::this_thread::sleep_for(Millis(10));
      }
      XDestroyWindow(d, w);
      XCloseDisplay(d);
    });
    std::this_thread::sleep_for(Millis(300));
    const bool closed = Close(dialog, win::IDOK);
    std::this_thread::sleep_for(Millis(500));
    stop = true;
    changer.join();
    ASSERT_TRUE(closed);
  }
  EXPECT_EQ(ShowsServedScreen(s), "");
  // A change on the served screen still arrives: the session goes on.
  const Window patch = XCreateSimpleWindow(screen_, DefaultRootWindow(screen_), 10, 10, 64, 48, 0, 0, 0xd04010);
  XMapRaised(screen_, patch);
  XSync(screen_, False);
  EXPECT_EQ(ShowsServedScreen(s), "");
  dialog = OpenOptions(s);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(win::SendDlgItemMessage(dialog, IDC_OPT_PRESET, win::CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(Text(dialog, IDC_OPT_STATUS_ENCODING), "ZRLE");
  EXPECT_EQ(Text(dialog, IDC_OPT_STATUS_COLOURS), "Maximum");
  EXPECT_TRUE(Close(dialog, win::IDCANCEL));
}

// "Optimize quality" chosen as a person does it, by X events on the viewer's display: a click on the
// toolbar's options button, a click on the preset list, Down and Enter, a click on OK; against
// Orvane's own served side, x11vnc and Xtigervnc. The session goes on, in ZRLE with full colour.
TEST_F(ViewerQuality, OptimizeQualityChosenByMouseAndKeysKeepsTheSessionWithEachServer) {
  if (!viewertest::HavePrograms({"xdotool"})) GTEST_SKIP() << "xdotool is not installed";
  peers::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, "quality1");
  std::unique_ptr<peers::X11VncServer> x11vnc;
  if (viewertest::HavePrograms({"x11vnc"})) x11vnc = std::make_unique<peers::X11VncServer>(*served_, passwd);
  std::unique_ptr<peers::TigerVncServer> tiger;
  Display* tigerScreen = nullptr;
  if (viewertest::HavePrograms({"Xtigervnc"})) {
    tiger = std::make_unique<peers::TigerVncServer>(kW, kH, passwd);
    tigerScreen = XOpenDisplay(tiger->display().c_str());
    ASSERT_NE(tigerScreen, nullptr);
    XSetWindowBackground(tigerScreen, DefaultRootWindow(tigerScreen), kBackground);
    XClearWindow(tigerScreen, DefaultRootWindow(tigerScreen));
    XSync(tigerScreen, False);
  }
  Display* const ownScreen = screen_;
  const auto xdotool = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "xdotool");
    const peers::RunResult r = peers::Run(words, viewerDisplay_->Env(), Millis(10000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
  };
  const auto clickAt = [&](const win::RECT& r) {
    xdotool({"mousemove", std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2), "click",
             "1"});
  };
  struct Server {
    const char* name;
    int port;
    std::string password;
    Display* screen;  // the served screen
  };
  std::vector<Server> servers{{"Orvane", server_.ListeningPort(), server_.SessionPassword(), ownScreen}};
  if (x11vnc) servers.push_back({"x11vnc", x11vnc->port(), "quality1", ownScreen});
  if (tiger) servers.push_back({"Xtigervnc", tiger->port(), "quality1", tigerScreen});
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    screen_ = server.screen;
    VNCOptions opts = Options();
    opts.password = server.password;
    opts.showToolbar = true;
    FrameSession s(opts, server.port);
    ASSERT_TRUE(s.ok());
    // The third button of the bar: "Show Connection Options...".
    win::RECT bar{};
    ASSERT_TRUE(WaitFor([&] {
      win::RECT frame{};
      win::GetLayerWindowRect(s.frame(), &frame);
      const win::RECT area = s.ToolbarArea();
      bar = win::RECT{frame.left + area.left, frame.top + area.top, frame.left + area.right, frame.top + area.bottom};
      return area.top >= 0 && area.bottom > area.top;
    }));
    const int optionsX = bar.left + 5 + 33 * 2;
    clickAt(win::RECT{optionsX, bar.top, optionsX + 33, bar.top + 30});
    win::HWND dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      dialog = win::FindWindow(win::kDialogClass, nullptr);
      return dialog != nullptr && win::GetDlgItem(dialog, IDC_OPT_PRESET) != nullptr &&
             win::PresenterXWindow(dialog) != 0;
    }));
    std::this_thread::sleep_for(Millis(300));  // mapped and drawn
    win::RECT preset{}, ok{};
    ASSERT_TRUE(win::GetLayerWindowRect(win::GetDlgItem(dialog, IDC_OPT_PRESET), &preset));
    clickAt(preset);
    xdotool({"key", "Down", "Return"});
    ASSERT_TRUE(WaitFor([&] { return win::SendDlgItemMessage(dialog, IDC_OPT_PRESET, win::CB_GETCURSEL, 0, 0) == 1; }));
    // The list has closed and let the pointer go (as a person sees it go) before OK is clicked.
    ASSERT_TRUE(WaitFor([&] {
      if (win::SendDlgItemMessage(dialog, IDC_OPT_PRESET, win::CB_GETDROPPEDSTATE, 0, 0) != 0) return false;
      const int grab = XGrabPointer(viewer_, DefaultRootWindow(viewer_), False, ButtonPressMask, GrabModeAsync,
                                    GrabModeAsync, None, None, CurrentTime);
      if (grab == GrabSuccess) XUngrabPointer(viewer_, CurrentTime);
      XSync(viewer_, False);
      return grab == GrabSuccess;
    }));
    ASSERT_TRUE(win::GetLayerWindowRect(win::GetDlgItem(dialog, win::IDOK), &ok));
    clickAt(ok);
    ASSERT_TRUE(WaitFor([&] { return !win::IsWindow(dialog); }));
    // A change on the served screen arrives in full colour: the session goes on.
    const Window patch = XCreateSimpleWindow(screen_, DefaultRootWindow(screen_), 10, 10, 64, 48, 0, 0, 0xd04010);
    XMapRaised(screen_, patch);
    XSync(screen_, False);
    EXPECT_EQ(ShowsServedScreen(s), "");
    EXPECT_FALSE(s.ended()) << "the session ended";
    dialog = OpenOptions(s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Text(dialog, IDC_OPT_STATUS_ENCODING), "ZRLE");
    EXPECT_EQ(Text(dialog, IDC_OPT_STATUS_COLOURS), "Maximum");
    EXPECT_TRUE(Close(dialog, win::IDCANCEL));
    XDestroyWindow(screen_, patch);
    XSync(screen_, False);
  }
  screen_ = ownScreen;
  if (tigerScreen != nullptr) XCloseDisplay(tigerScreen);
}

}  // namespace
