// Single-window sharing and monitor selection by point on X displays of their own (windows mapped
// by the test's own Xlib client, an Xvfb screen, Xtigervnc split into two RandR monitors) and on
// the virtual desktop, whose one desktop window makes every point a monitor choice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "morvex/vncBuffer.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncServer.h"
#include "server_test_support.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/TigerVncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/display/Screen.h"
#include "win/display/ScreenWindows.h"
#include "win/display/VirtualDesktop.h"
#include "win/ui/MessageQueue.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using servertest::WaitUntil;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The test's own X client: windows it maps, names and moves.
class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Window Map(int x, int y, int w, int h, const char* title = nullptr, long pid = 0, Window transientFor = 0) {
    const Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(w), unsigned(h), 0, 0,
                                           WhitePixel(dpy_, DefaultScreen(dpy_)));
    if (title) XStoreName(dpy_, win, title);
    if (pid) {
      XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (transientFor) XSetTransientForHint(dpy_, win, transientFor);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  void Move(Window w, int x, int y) {
    XMoveWindow(dpy_, w, x, y);
    XSync(dpy_, False);
  }
  void MoveResize(Window w, int x, int y, int width, int height) {
    XMoveResizeWindow(dpy_, w, x, y, unsigned(width), unsigned(height));
    XSync(dpy_, False);
  }
  void Unmap(Window w) {
    XUnmapWindow(dpy_, w);
    XSync(dpy_, False);
  }
  void Destroy(Window w) {
    XDestroyWindow(dpy_, w);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

class SharedWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
    xvfb_ = std::make_unique<peers::XvfbServer>(kWidth, kHeight, 24);
    x_ = std::make_unique<XClient>(xvfb_->display());
    ASSERT_TRUE(x_->ok());
    ASSERT_TRUE(win::UseX11Display(xvfb_->display()));
  }
  void TearDown() override {
    desktop_.reset();
    win::MSG msg;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
    }
    win::UseScreen(nullptr);
  }
  void Start() {
    desktop_ = std::make_unique<vncDesktop>();
    ASSERT_TRUE(desktop_->StartCapture(&server_));
  }
  int Mode() {
    vncLockGuard g(desktop_->UpdateLock());
    return desktop_->Buffer().GetMonitorMode();
  }
  bool Serves(const rfb::UpdateRect& rect) {
    const win::POINT offset = desktop_->SharedOffset();
    return server_.SingleWindow() && desktop_->GetCaptureRect() == rect && offset.x == rect.x1 && offset.y == rect.y1;
  }
  bool ServesTheScreen() {
    const win::POINT offset = desktop_->SharedOffset();
    return !server_.SingleWindow() && desktop_->SharedWindow() == nullptr && !desktop_->SharingEnding() &&
           desktop_->GetCaptureRect() == rfb::UpdateRect(0, 0, kWidth, kHeight) && offset.x == 0 && offset.y == 0;
  }

  std::unique_ptr<peers::XvfbServer> xvfb_;
  std::unique_ptr<XClient> x_;
  vncServer server_;
  std::unique_ptr<vncDesktop> desktop_;
};

TEST_F(SharedWindowX11, APointInAWindowServesItsRectangleWhereverItGoesUntilItIsUnmapped) {
  const Window w = x_->Map(40, 30, 160, 100);
  const Window dialog = x_->Map(220, 150, 60, 40, nullptr, 0, w);  // transient for w
  Start();
  EXPECT_FALSE(desktop_->SharedAreaChanging());
  {
    // Held, the lock keeps the desktop thread from taking the window before the checks.
    vncLockGuard g(desktop_->UpdateLock());
    desktop_->SetSW(100, 80);
    EXPECT_TRUE(desktop_->SharedAreaChanging());
    EXPECT_TRUE(server_.SingleWindow());
    EXPECT_EQ(desktop_->SharedWindow(), win::WindowFromPoint({100, 80}));
  }
  ASSERT_TRUE(WaitUntil([&] { return Serves({40, 30, 200, 130}); }));

  x_->Move(w, 120, 90);
  ASSERT_TRUE(WaitUntil([&] { return Serves({120, 90, 280, 190}); }));
  // Partly off the screen: the part on it, while that is large enough.
  x_->Move(w, 180, 160);
  ASSERT_TRUE(WaitUntil([&] { return Serves({180, 160, 320, 240}); }));
  x_->Move(w, 250, 160);  // 70 pixels wide on the screen
  ASSERT_TRUE(WaitUntil([&] { return ServesTheScreen(); }));
  x_->Move(w, 150, 100);

  // A point in an owned window shares the window that owns it.
  desktop_->SetSW(230, 160);
  EXPECT_EQ(desktop_->SharedWindow(), win::WindowFromPoint({160, 110}));
  ASSERT_TRUE(WaitUntil([&] { return Serves({150, 100, 310, 200}); }));

  // Minimised (unmapped): sharing ends and the whole screen is served again.
  x_->Unmap(w);
  ASSERT_TRUE(WaitUntil([&] { return ServesTheScreen(); }));
  x_->Destroy(dialog);
  x_->Destroy(w);
}

// Sharing ends at once for a window too small to share and for one over the whole screen; a window
// of the least size stays shared. Only an end that changes the viewers' size restarts the desktop.
TEST_F(SharedWindowX11, OnlyWindowsOfAtLeast128By64ThatDoNotCoverTheScreenStayShared) {
  struct Case {
    int x, y, w, h;
    bool usable, shared, restart;
    rfb::UpdateRect rect;
  };
  const rfb::UpdateRect all(0, 0, kWidth, kHeight);
  const Case cases[] = {
      {50, 50, 128, 64, true, true, false, {50, 50, 178, 114}},
      {50, 50, 127, 64, false, false, true, all},
      {50, 50, 128, 63, false, false, true, all},
      {0, 0, kWidth, kHeight, true, false, false, all},
      {-10, -10, kWidth + 20, kHeight + 20, true, false, false, all},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Window w = x_->Map(c.x, c.y, c.w, c.h);
    {
      // Held, the lock keeps the desktop thread out until the checks are done.
      vncLockGuard g(desktop_->UpdateLock());
      desktop_->SetSW(std::max(c.x, 0) + 20, std::max(c.y, 0) + 20);
      ASSERT_TRUE(server_.SingleWindow());
      ASSERT_NE(desktop_->SharedWindow(), nullptr);
      rfb::UpdateRect rect;
      EXPECT_EQ(desktop_->GetSharedWindowRect(rect), c.usable);
      EXPECT_EQ(rect, c.rect);
      EXPECT_EQ(server_.SingleWindow(), c.shared);
      EXPECT_EQ(desktop_->SharedWindow() != nullptr, c.shared);
      EXPECT_EQ(desktop_->SharingEnding(), c.restart);
    }
    if (c.shared) {
      EXPECT_TRUE(WaitUntil([&] { return Serves(c.rect); }));
      // Grown over the whole screen, the window was told to the viewers: they get the screen.
      x_->MoveResize(w, 0, 0, kWidth, kHeight);
      EXPECT_TRUE(WaitUntil([&] { return !server_.SingleWindow(); }));
    }
    EXPECT_TRUE(WaitUntil([&] { return ServesTheScreen(); }));
    x_->Destroy(w);
  }
}

TEST_F(SharedWindowX11, APointNearTheOriginStepsTheMonitorModeAndTheBackgroundPicksThePrimary) {
  Start();
  ASSERT_EQ(Mode(), 3);  // both monitor flags after construction
  struct Step {
    int x, y, mode;
  };
  const Step steps[] = {{1, 1, 1},   {5, 5, 2},     {-4, -4, 3}, {0, 0, 1},    {5, -4, 2},
                        {6, 1, 1},   {-4, 5, 2},    {1, -5, 1},  {3, 3, 2},    {200, 200, 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y));
    desktop_->SetSW(s.x, s.y);
    EXPECT_EQ(Mode(), s.mode);
    EXPECT_FALSE(server_.SingleWindow());
    EXPECT_EQ(desktop_->SharedWindow(), nullptr);
  }
  // One monitor: every mode serves the one screen.
  EXPECT_TRUE(WaitUntil([&] { return ServesTheScreen(); }));
}

// A desktop program's window (of type _NET_WM_WINDOW_TYPE_DESKTOP, over the whole screen) is the
// background: a point on it picks the monitor and shares no window.
TEST_F(SharedWindowX11, APointOnTheDesktopProgramsWindowPicksTheMonitor) {
  const Window icons = x_->Map(0, 0, kWidth, kHeight, "Desktop");
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(dpy, icons, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  const Window plain = x_->Map(150, 130, 140, 80, "Terminal");
  Start();
  ASSERT_EQ(Mode(), 3);
  desktop_->SetSW(100, 100);
  EXPECT_EQ(Mode(), 1);
  EXPECT_EQ(desktop_->SharedWindow(), nullptr);
  EXPECT_FALSE(server_.SingleWindow());
  EXPECT_TRUE(WaitUntil([&] { return ServesTheScreen(); }));
  // A program's window above it is still shared.
  desktop_->SetSW(160, 140);
  EXPECT_NE(desktop_->SharedWindow(), nullptr);
  EXPECT_TRUE(server_.SingleWindow());
  for (Window w : {plain, icons}) x_->Destroy(w);
}

TEST_F(SharedWindowX11, AWindowIsFoundByTheBeginningOfItsTitleButNeverOneOfThisProcess) {
  // Stacked bottom to top; the search goes from the top.
  const Window editor = x_->Map(10, 10, 140, 80, "Orvane Editor - notes.txt", 1);
  const Window plain = x_->Map(170, 10, 140, 80, "Terminal");
  const Window own = x_->Map(10, 120, 140, 80, "ORVANE editor (this process)", long(getpid()));
  const Window hidden = x_->Map(170, 120, 140, 80, "orvane EDITOR hidden");
  x_->Unmap(hidden);
  struct Case {
    const char* name;
    win::POINT inFound;  // {-1, -1}: none found
  };
  const Case cases[] = {
      {"orvane editor", {20, 20}}, {"TERM", {180, 20}}, {"Terminal", {180, 20}},
      {"Terminals", {-1, -1}},     {"Editor", {-1, -1}}, {"", {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetSingleWindow(true);
    server_.SetSingleWindowName(c.name);
    Start();  // the desktop's start looks for the window
    if (c.inFound.x < 0) {
      EXPECT_EQ(desktop_->SharedWindow(), nullptr);
      EXPECT_TRUE(WaitUntil([&] { return ServesTheScreen(); }));
    } else {
      EXPECT_EQ(desktop_->SharedWindow(), win::WindowFromPoint(c.inFound));
      EXPECT_TRUE(WaitUntil([&] { return Serves({c.inFound.x - 10, 10, c.inFound.x + 130, 90}); }));
      // Already sharing: another search changes nothing.
      server_.SetSingleWindowName("Terminal");
      desktop_->FindSharedWindowByName();
      EXPECT_EQ(desktop_->SharedWindow(), win::WindowFromPoint(c.inFound));
    }
    desktop_.reset();
    EXPECT_FALSE(server_.SingleWindow());  // the desktop's end switches it off
  }
  for (Window w : {editor, plain, own, hidden}) x_->Destroy(w);
}

// Xtigervnc split into two RandR monitors, 320 x 200 each, the left one primary.
TEST(SharedWindowTwoMonitors, ThePointOnTheBackgroundSelectsTheMonitorUnderIt) {
  if (peers::FindProgram("Xtigervnc").empty() || peers::FindProgram("xrandr").empty())
    GTEST_SKIP() << "Xtigervnc or xrandr missing";
  peers::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, "secret12");
  peers::TigerVncServer x(640, 200, passwd);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"xrandr", "--setmonitor", "A", "320/85x200/53+0+0", "VNC-0"},
        std::vector<std::string>{"xrandr", "--setmonitor", "B", "320/85x200/53+320+0", "none"}}) {
    const peers::RunResult r = peers::Run(args, x.Env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ASSERT_TRUE(win::UseX11Display(x.display()));
  vncServer server;
  auto desktop = std::make_unique<vncDesktop>();
  ASSERT_TRUE(desktop->StartCapture(&server));
  ASSERT_EQ(desktop->MonitorCount(), 2);
  // The monitor served: its choice, the capture origin and the framebuffer width.
  auto serves = [&](int choice, int originX, int width) {
    vncLockGuard g(desktop->UpdateLock());
    return desktop->MonitorChoice() == choice && desktop->CaptureOriginX() == originX &&
           desktop->GetScreenFormat().width == width && desktop->GetScreenFormat().height == 200;
  };
  ASSERT_TRUE(serves(1, 0, 320));
  struct Step {
    int x, y;
    int choice, originX, width;
  };
  const Step steps[] = {
      {480, 100, 2, 320, 320},  // the background of the second monitor
      {100, 100, 1, 0, 320},    // of the primary
      {1, 1, 2, 320, 320},      // near the origin: mode 1 -> 2
      {1, 1, 0, 0, 640},        // 2 -> 3, both
      {1, 1, 1, 0, 320},        // 3 -> 1
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y) + " -> " + std::to_string(s.choice));
    desktop->SetSW(s.x, s.y);
    EXPECT_TRUE(WaitUntil([&] { return serves(s.choice, s.originX, s.width); }));
  }
  desktop.reset();
  win::MSG msg;
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
  }
  win::UseScreen(nullptr);
}

// Two monitors of the virtual desktop, the primary on the right: a point picks the monitor under it.
TEST(SharedWindowVirtual, EveryPointIsOnTheDesktopAndPicksTheMonitorUnderIt) {
  win::VirtualDesktop::Config c;
  c.width = 300;
  c.height = 100;
  c.monitors = {{"\\\\.\\DISPLAY1", {100, 0, 300, 100}, {100, 0, 300, 100}, true},
                {"\\\\.\\DISPLAY2", {0, 0, 100, 100}, {0, 0, 100, 100}, false}};
  win::UseScreen(std::make_shared<win::VirtualDesktop>(c));
  vncServer server;
  auto desktop = std::make_unique<vncDesktop>();
  ASSERT_TRUE(desktop->StartCapture(&server));
  auto serves = [&](int choice, int originX, int width) {
    vncLockGuard g(desktop->UpdateLock());
    return desktop->MonitorChoice() == choice && desktop->CaptureOriginX() == originX &&
           desktop->GetScreenFormat().width == width && !server.SingleWindow();
  };
  ASSERT_TRUE(serves(1, 100, 200));
  desktop->SetSW(50, 50);
  EXPECT_TRUE(WaitUntil([&] { return serves(2, 0, 100); }));
  desktop->SetSW(250, 50);
  EXPECT_TRUE(WaitUntil([&] { return serves(1, 100, 200); }));
  EXPECT_EQ(desktop->SharedWindow(), nullptr);
  desktop.reset();
  win::UseScreen(nullptr);
}

}  // namespace
