// Display and colormap changes of an X display told to the process's top-level windows: xrandr
// switching Xvfb's mode brings WM_DISPLAYCHANGE with the new size, a colormap installed on the
// screen WM_PALETTECHANGED, to a hidden window as to any other.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <tuple>
#include <vector>
#include <string>
#include <thread>

#include "tests/peers/support/Process.h"
#include "tests/unit/win/display/XvfbFixture.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Messages.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

class X11Changes : public displaytest::XvfbTest {
 protected:
  void TearDown() override {
    if (hwnd_) win::DestroyWindow(hwnd_);
    displaytest::XvfbTest::TearDown();
  }
  // A hidden top-level window of this thread, made after the screen was opened.
  win::HWND MakeWindow() {
    static const bool registered = [] {
      win::WNDCLASS wc;
      wc.lpfnWndProc = [](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
        return win::DefWindowProc(h, m, w, l);
      };
      wc.lpszClassName = "X11Changes test";
      return win::RegisterClass(wc) != 0;
    }();
    if (!registered) return nullptr;
    hwnd_ = win::CreateWindowEx(0, "X11Changes test", "", win::WS_OVERLAPPED, 0, 0, 10, 10, nullptr, 0, nullptr);
    return hwnd_;
  }
  // The first message of that kind (and lParam, when given) the window gets within a few seconds.
  std::optional<win::MSG> Await(win::UINT message, std::optional<win::LPARAM> lParam = std::nullopt) {
    win::MSG msg;
    for (int i = 0; i < 500; ++i) {
      while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE))
        if (msg.hwnd == hwnd_ && msg.message == message && (!lParam || msg.lParam == *lParam)) return msg;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::string XRandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    const peers::RunResult r = peers::Run(args, {"DISPLAY=" + xvfb_->display()});
    return r.exitCode == 0 ? "" : r.err;
  }

  win::HWND hwnd_ = nullptr;
};

TEST_F(X11Changes, ANewModeReachesEveryTopLevelWindowWithItsSize) {
  START_XVFB(640, 480, 24);
  ASSERT_NE(MakeWindow(), nullptr);
  ASSERT_EQ(XRandr({"--newmode", "small", "30", "320", "336", "352", "384", "200", "203", "206", "210"}), "");
  ASSERT_EQ(XRandr({"--addmode", "screen", "small"}), "");
  for (auto [mode, w, h] : {std::tuple{"small", 320, 200}, std::tuple{"640x480", 640, 480}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(XRandr({"--output", "screen", "--mode", mode}), "");
    // Adding the mode is a change of the output too: what counts is the notice of the new size.
    const std::optional<win::MSG> got = Await(win::WM_DISPLAYCHANGE, win::MAKELPARAM(w, h));
    ASSERT_TRUE(got) << "no WM_DISPLAYCHANGE with the new size";
    EXPECT_EQ(got->wParam, 32u);
    EXPECT_EQ(screen_->Format().width, w);
    EXPECT_EQ(screen_->Format().height, h);
  }
}

TEST_F(X11Changes, TheFormatAskedRightAfterAModeChangeHasTheNewSize) {
  START_XVFB(640, 480, 24);
  ASSERT_EQ(XRandr({"--newmode", "small", "30", "320", "336", "352", "384", "200", "203", "206", "210"}), "");
  ASSERT_EQ(XRandr({"--addmode", "screen", "small"}), "");
  EXPECT_EQ(screen_->Format().width, 640);  // the size is known before the changes
  for (auto [mode, w, h] : {std::tuple{"small", 320, 200}, std::tuple{"640x480", 640, 480},
                            std::tuple{"small", 320, 200}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(XRandr({"--output", "screen", "--mode", mode}), "");
    // No wait for the change's notice to the windows: the next question sees the new size.
    EXPECT_EQ(screen_->Format().width, w);
    EXPECT_EQ(screen_->Format().height, h);
  }
}

TEST_F(X11Changes, AColormapInstalledOnTheScreenIsAPaletteChange) {
  START_XVFB(320, 200, 24);
  ASSERT_NE(MakeWindow(), nullptr);
  // Installed in turn with the default one, until a notice comes.
  const Colormap map = XCreateColormap(dpy_, Root(), DefaultVisual(dpy_, DefaultScreen(dpy_)), AllocNone);
  std::optional<win::MSG> got;
  for (int i = 0; i < 20 && !got; ++i) {
    XInstallColormap(dpy_, i % 2 ? DefaultColormap(dpy_, DefaultScreen(dpy_)) : map);
    XSync(dpy_, False);
    win::MSG msg;
    for (int j = 0; j < 25 && !got; ++j) {
      while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE))
        if (msg.hwnd == hwnd_ && msg.message == win::WM_PALETTECHANGED) got = msg;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  XFreeColormap(dpy_, map);
  EXPECT_TRUE(got) << "no WM_PALETTECHANGED";
}

}  // namespace
