// The layer's windows under openbox on an Xvfb display: decorations by style, full screen for a
// captionless window over the monitor, maximise and iconify from the manager's frame (double click,
// task-list requests through xdotool) heard as system commands, the work area less a panel, and a
// flashing window's urgency and the foreground as the manager sees them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Monitors.h"
#include "win/ui/Attention.h"
#include "win/ui/Flash.h"

namespace {

using namespace win;
using uitest::Eventually;

class WindowManagerTest : public uitest::DisplayFixture {
 protected:
  void TearDown() override {
    loop_.reset();
    if (dock_ != 0) XDestroyWindow(dpy_, dock_);
    uitest::DisplayFixture::TearDown();
  }

  // A window of the style on a thread of its own, shown at the place; it keeps the system commands
  // it gets and, when fullOnMaximise, answers SC_MAXIMIZE as the viewer's frame does.
  void Make(DWORD style, RECT at, bool fullOnMaximise = false) {
    handler_ = [this, fullOnMaximise](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_SYSCOMMAND) {
        {
          std::lock_guard<std::mutex> guard(lock_);
          commands_.push_back(static_cast<UINT>(wParam & 0xFFF0));
        }
        if ((wParam & 0xFFF0) == SC_MAXIMIZE && fullOnMaximise) {
          SetWindowLongPtr(hwnd, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE));
          SetWindowPos(hwnd, nullptr, 0, 0, 640, 480, SWP_NOZORDER | SWP_FRAMECHANGED);
          return 0;
        }
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    };
    loop_ = std::make_unique<uitest::LoopThread>(handler_);
    SetWindowLongPtr(loop_->hwnd(), GWL_STYLE, static_cast<LONG_PTR>(style));
    SetWindowText(loop_->hwnd(), "Managed");
    SetWindowPos(loop_->hwnd(), nullptr, at.left, at.top, at.right - at.left, at.bottom - at.top,
                 SWP_NOZORDER | SWP_SHOWWINDOW);
    // A manager just started may leave a window mapped in its first moments unmanaged: the window
    // is mapped again each second until the manager has taken it.
    int tries = 0;
    ASSERT_TRUE(Eventually([&] {
      if (++tries % 100 == 0) {
        ShowWindow(loop_->hwnd(), SW_HIDE);
        ShowWindow(loop_->hwnd(), SW_SHOWNA);
      }
      return Viewable() && WmState() == 1;
    }));
  }
  HWND hwnd() const { return loop_->hwnd(); }
  Window XWin() const { return PresenterXWindow(loop_->hwnd()); }

  bool Viewable() {
    XWindowAttributes a;
    return XWin() != 0 && XGetWindowAttributes(dpy_, XWin(), &a) && a.map_state == IsViewable;
  }
  std::vector<UINT> Commands() {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
  }
  bool Got(UINT command) {
    return Eventually([&] {
      const std::vector<UINT> c = Commands();
      return std::find(c.begin(), c.end(), command) != c.end();
    });
  }
  void Forget() {
    std::lock_guard<std::mutex> guard(lock_);
    commands_.clear();
  }

  bool HasState(const char* state) {
    const std::vector<long> states = Property(XWin(), "_NET_WM_STATE", XA_ATOM);
    const long atom = static_cast<long>(XInternAtom(dpy_, state, False));
    return std::find(states.begin(), states.end(), atom) != states.end();
  }
  // left, right, top, bottom of the manager's frame around the window.
  std::vector<long> Extents() { return Property(XWin(), "_NET_FRAME_EXTENTS", XA_CARDINAL); }
  long WmState() {
    const std::vector<long> v = Property(XWin(), "WM_STATE", XInternAtom(dpy_, "WM_STATE", False));
    return v.empty() ? -1 : v[0];
  }
  RECT OnRoot() { return DisplayFixture::OnRoot(XWin()); }
  RECT Layer() {
    RECT r{};
    GetLayerWindowRect(hwnd(), &r);
    return r;
  }

  uitest::Handler handler_;
  std::unique_ptr<uitest::LoopThread> loop_;
  std::mutex lock_;
  std::vector<UINT> commands_;
  Window dock_ = 0;
};

TEST_F(WindowManagerTest, DecorationsFollowTheStyle) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  struct Case {
    const char* name;
    DWORD style;
    bool title, border;
  };
  const Case cases[] = {
      {"overlapped", WS_OVERLAPPEDWINDOW, true, true},
      {"dialog", WS_CAPTION | WS_SYSMENU, true, true},
      {"popup", WS_POPUP, false, false},
      {"bordered popup", WS_POPUP | WS_BORDER, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.style, RECT{60, 80, 360, 280});
    std::vector<long> e;
    ASSERT_TRUE(Eventually([&] { return (e = Extents()).size() == 4; }));
    EXPECT_EQ(e[2] > e[0], c.title) << e[0] << " " << e[2];
    EXPECT_EQ(e[0] > 0, c.border) << e[0];
    // The place is the client area's, the frame goes around it.
    EXPECT_TRUE(Eventually([&] { return OnRoot() == RECT{60, 80, 360, 280}; }));
    loop_.reset();
  }
}

TEST_F(WindowManagerTest, ACaptionlessWindowOverTheMonitorIsFullScreenAndComesBack) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  Make(WS_OVERLAPPEDWINDOW, RECT{40, 50, 340, 250});
  ASSERT_TRUE(Eventually([&] { return Extents().size() == 4 && Extents()[2] > 0; }));
  EXPECT_FALSE(HasState("_NET_WM_STATE_FULLSCREEN"));

  // As the viewer's frame does it: its thin border kept, placed a pixel beyond the monitor.
  SetWindowLongPtr(hwnd(), GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP | WS_BORDER | WS_VISIBLE));
  SetWindowPos(hwnd(), nullptr, -1, -1, 643, 483, SWP_NOZORDER | SWP_FRAMECHANGED);
  EXPECT_TRUE(Eventually([&] { return HasState("_NET_WM_STATE_FULLSCREEN"); }));
  EXPECT_TRUE(Eventually([&] { return OnRoot() == RECT{0, 0, 640, 480}; })) << OnRoot().left << "," << OnRoot().top;
  EXPECT_TRUE(Eventually([&] { return Extents() == std::vector<long>{0, 0, 0, 0}; }));

  SetWindowLongPtr(hwnd(), GWL_STYLE, static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW | WS_VISIBLE));
  SetWindowPos(hwnd(), nullptr, 40, 50, 300, 200, SWP_NOZORDER | SWP_FRAMECHANGED);
  EXPECT_TRUE(Eventually([&] { return !HasState("_NET_WM_STATE_FULLSCREEN"); }));
  EXPECT_TRUE(Eventually([&] { return OnRoot() == RECT{40, 50, 340, 250} && Layer() == RECT{40, 50, 340, 250}; }))
      << OnRoot().left << "," << OnRoot().top << " " << OnRoot().right << "," << OnRoot().bottom;
  EXPECT_TRUE(Eventually([&] { return Extents().size() == 4 && Extents()[2] > 0; }));
}

// A double click on the title bar maximises in openbox: the window hears SC_MAXIMIZE; taken by
// the layer, it is zoomed over the work area, and a second double click restores it.
TEST_F(WindowManagerTest, MaximiseAndRestoreFromTheTitleBar) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  Make(WS_OVERLAPPEDWINDOW, RECT{100, 120, 400, 320});
  std::vector<long> e;
  ASSERT_TRUE(Eventually([&] { return (e = Extents()).size() == 4 && e[2] > 0; }));
  const auto titleBar = [&] {
    const RECT r = OnRoot();
    return POINT{(r.left + r.right) / 2, r.top - static_cast<int>(e[2]) / 2};
  };
  const POINT bar = titleBar();
  Xdotool({"mousemove", std::to_string(bar.x), std::to_string(bar.y)});
  Xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  ASSERT_TRUE(Got(SC_MAXIMIZE));
  EXPECT_TRUE(Eventually([&] { return IsZoomed(hwnd()) && HasState("_NET_WM_STATE_MAXIMIZED_VERT"); }));
  EXPECT_TRUE(Eventually([&] { return Layer().right - Layer().left > 600 && Layer() == OnRoot(); }))
      << Layer().left << "," << Layer().top << " " << Layer().right << "," << Layer().bottom;

  Forget();
  const POINT again = titleBar();
  Xdotool({"mousemove", std::to_string(again.x), std::to_string(again.y)});
  Xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  ASSERT_TRUE(Got(SC_RESTORE));
  EXPECT_TRUE(Eventually([&] { return !IsZoomed(hwnd()) && !HasState("_NET_WM_STATE_MAXIMIZED_VERT"); }));
  EXPECT_TRUE(Eventually([&] { return Layer() == RECT{100, 120, 400, 320} && OnRoot() == Layer(); }))
      << Layer().left << "," << Layer().top << " " << Layer().right << "," << Layer().bottom;
}

// A window that answers SC_MAXIMIZE with full screen (the viewer's frame) ends full screen, not
// maximised by the manager.
TEST_F(WindowManagerTest, AMaximiseAnsweredWithFullScreenLeavesNoMaximisedState) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  Make(WS_OVERLAPPEDWINDOW, RECT{100, 120, 400, 320}, true);
  std::vector<long> e;
  ASSERT_TRUE(Eventually([&] { return (e = Extents()).size() == 4 && e[2] > 0; }));
  const RECT r = OnRoot();
  Xdotool({"mousemove", std::to_string((r.left + r.right) / 2), std::to_string(r.top - e[2] / 2)});
  Xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  ASSERT_TRUE(Got(SC_MAXIMIZE));
  EXPECT_TRUE(Eventually([&] {
    return HasState("_NET_WM_STATE_FULLSCREEN") && !HasState("_NET_WM_STATE_MAXIMIZED_VERT") &&
           OnRoot() == RECT{0, 0, 640, 480} && Layer() == RECT{0, 0, 640, 480};
  })) << HasState("_NET_WM_STATE_FULLSCREEN") << HasState("_NET_WM_STATE_MAXIMIZED_VERT") << " " << OnRoot().left << ","
      << OnRoot().top << " " << OnRoot().right << "," << OnRoot().bottom << " layer " << Layer().left << ","
      << Layer().top << " " << Layer().right << "," << Layer().bottom;
}

// Iconified by the task list (xdotool's requests are a pager's), the window hears SC_MINIMIZE and
// keeps its X window for the way back; the layer's own minimise iconifies it the same way.
TEST_F(WindowManagerTest, IconifiedAndRestoredEitherWay) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  Make(WS_OVERLAPPEDWINDOW, RECT{100, 120, 400, 320});
  ASSERT_TRUE(Eventually([&] { return WmState() == NormalState; }));
  const Window xwin = XWin();
  Xdotool({"windowminimize", std::to_string(xwin)});
  ASSERT_TRUE(Got(SC_MINIMIZE));
  EXPECT_TRUE(Eventually([&] { return IsIconic(hwnd()) && WmState() == IconicState; }));
  EXPECT_EQ(XWin(), xwin);

  Forget();
  Xdotool({"windowactivate", "--sync", std::to_string(xwin)});
  ASSERT_TRUE(Got(SC_RESTORE));
  EXPECT_TRUE(Eventually([&] { return !IsIconic(hwnd()) && WmState() == NormalState && Viewable(); }));

  PostMessage(hwnd(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(Eventually([&] { return IsIconic(hwnd()) && WmState() == IconicState; }));
  EXPECT_EQ(XWin(), xwin);
  PostMessage(hwnd(), WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_TRUE(Eventually([&] { return !IsIconic(hwnd()) && WmState() == NormalState && Viewable(); }));
  EXPECT_TRUE(Eventually([&] { return OnRoot() == RECT{100, 120, 400, 320}; }));
}

// A panel that reserves the bottom 40 rows: the monitor's work area ends above it.
TEST_F(WindowManagerTest, TheWorkAreaLeavesOutAPanel) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  const POINT origin{0, 0};
  MONITORINFOEX info;
  ASSERT_TRUE(GetMonitorInfo(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info));
  EXPECT_EQ(info.rcWork, (RECT{0, 0, 640, 480}));

  dock_ = XCreateSimpleWindow(dpy_, Root(), 0, 440, 640, 40, 0, 0, 0);
  const Atom dockType = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(dpy_, dock_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dockType), 1);
  const long strut[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 639};
  XChangeProperty(dpy_, dock_, XInternAtom(dpy_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  XMapWindow(dpy_, dock_);
  XFlush(dpy_);
  // Once the manager has taken the panel, its reservation is said again, as panels do on a change.
  // A manager just started may leave a window mapped in its first moments unmanaged: the panel is
  // mapped again each second until it is taken.
  int mapTries = 0;
  ASSERT_TRUE(Eventually([&] {
    if (++mapTries % 100 == 0) {
      XUnmapWindow(dpy_, dock_);
      XMapWindow(dpy_, dock_);
      XFlush(dpy_);
    }
    return !Property(dock_, "WM_STATE", XInternAtom(dpy_, "WM_STATE", False)).empty();
  }));
  XChangeProperty(dpy_, dock_, XInternAtom(dpy_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  XFlush(dpy_);
  // On a loaded machine the manager may have read the panel before it was ready for struts: the
  // reservation is said again each half second while the work area is waited for.
  int tries = 0;
  EXPECT_TRUE(Eventually([&] {
    if (++tries % 50 == 0) {
      XChangeProperty(dpy_, dock_, XInternAtom(dpy_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
      XFlush(dpy_);
    }
    return GetMonitorInfo(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info) &&
           info.rcWork == RECT{0, 0, 640, 440} && info.rcMonitor == RECT{0, 0, 640, 480};
  })) << info.rcWork.bottom;
}

// A dialog that asks to be centred (as every dialog of the program's templates does) lies, with
// the manager's title bar and borders, inside the work area, so it can be taken by its title bar
// and moved; one over a shown owner is centred on it.
INT_PTR PlainDialogProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG ? TRUE : FALSE; }

TEST_F(WindowManagerTest, ACentredDialogHasItsTitleBarOnTheScreenAndMovesByIt) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  // The manager's frame is known from a first window it framed.
  Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT{100, 100, 300, 200});
  ASSERT_TRUE(Eventually([&] { return Extents().size() == 4 && Extents()[2] > 0; }));
  static const DialogItemTemplate kItems[] = {
      {"BUTTON", IDOK, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 4, 4, 40, 14, {"OK", "OK"}}};
  // Tall: placed at its template's 0,0 its title bar would be above the screen.
  const DialogTemplate centred{903, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | WS_VISIBLE, 0, 0, 0,
                               200, 250, {"Centred", "Centred"}, "", 8, kItems};
  HWND dialog = RunDialog(centred, PlainDialogProc, "Centred");
  ASSERT_NE(dialog, nullptr);
  const Window x = PresenterXWindow(dialog);
  std::vector<long> extents;  // left, right, top, bottom
  ASSERT_TRUE(Eventually([&] { return (extents = Property(x, "_NET_FRAME_EXTENTS", XA_CARDINAL)).size() == 4; }));
  RECT at{};
  ASSERT_TRUE(Eventually([&] {
    at = DisplayFixture::OnRoot(x);
    return at.top - extents[2] >= 0 && at.left - extents[0] >= 0 && at.bottom + extents[3] <= 480 &&
           at.right + extents[1] <= 640;
  })) << at.left << "," << at.top << " " << at.right << "," << at.bottom;
  EXPECT_NEAR((at.left + at.right) / 2, 320, 2 + extents[0] + extents[1]);
  // Dragged by its title bar.
  const int titleX = (at.left + at.right) / 2, titleY = static_cast<int>(at.top - extents[2] / 2);
  Xdotool({"mousemove", std::to_string(titleX), std::to_string(titleY)});
  Xdotool({"mousedown", "1", "sleep", "0.2", "mousemove", std::to_string(titleX - 20), std::to_string(titleY + 15),
           "sleep", "0.2", "mousemove", std::to_string(titleX - 40), std::to_string(titleY + 30), "sleep", "0.2",
           "mouseup", "1"});
  RECT now{};
  EXPECT_TRUE(Eventually([&] {
    now = DisplayFixture::OnRoot(x);
    return std::abs(now.left - (at.left - 40)) <= 3 && std::abs(now.top - (at.top + 30)) <= 3;
  })) << at.left << "," << at.top << " -> " << now.left << "," << now.top << " title " << titleX << "," << titleY;
}

}  // namespace

namespace {

// A flash behind another program's window: the manager sees the urgency hint and the demanded
// attention; brought to the foreground, the window is the root's active one and the marks go.
TEST_F(WindowManagerTest, AFlashDemandsAttentionUntilTheWindowIsInFront) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  Make(WS_OVERLAPPEDWINDOW, RECT{100, 120, 400, 320});
  ASSERT_TRUE(Eventually([&] { return WmState() == NormalState; }));
  const Window other = XCreateSimpleWindow(dpy_, Root(), 300, 200, 200, 150, 0, 0, 0xFFFFFF);
  XMapWindow(dpy_, other);
  XSync(dpy_, False);
  Xdotool({"windowactivate", "--sync", std::to_string(other)});
  auto active = [&] {
    const std::vector<long> v = Property(Root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0ul : static_cast<unsigned long>(v[0]);
  };
  ASSERT_TRUE(Eventually([&] { return active() == other; }));
  auto urgent = [&] {
    XWMHints* hints = XGetWMHints(dpy_, XWin());
    const bool on = hints != nullptr && (hints->flags & XUrgencyHint) != 0;
    if (hints) XFree(hints);
    return on;
  };
  EXPECT_FALSE(HasState("_NET_WM_STATE_DEMANDS_ATTENTION"));

  FLASHWINFO flash;
  flash.hwnd = hwnd();
  flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
  ASSERT_TRUE(FlashWindowEx(&flash));
  EXPECT_TRUE(Eventually([&] { return HasState("_NET_WM_STATE_DEMANDS_ATTENTION") && urgent(); }))
      << HasState("_NET_WM_STATE_DEMANDS_ATTENTION") << urgent();
  EXPECT_EQ(active(), other) << "a flash does not take the foreground";

  ASSERT_TRUE(SetForegroundWindow(hwnd()));
  EXPECT_TRUE(Eventually([&] { return active() == XWin(); }));
  EXPECT_TRUE(Eventually([&] { return !HasState("_NET_WM_STATE_DEMANDS_ATTENTION") && !urgent(); }));
  XDestroyWindow(dpy_, other);
}

}  // namespace
