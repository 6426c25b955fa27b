// The local-input block on Xvfb: Xvfb's own keyboard and mouse stand for the person's devices, their
// events made by this test's connection through XTest's device requests. While blocked those events
// reach no window but injected input does; Ctrl+Alt+Del on the keyboard ends the block; a process
// killed while it blocks leaves the devices free; a client the server does not trust is refused.
#include "tests/unit/win/display/XvfbFixture.h"
#include "win/display/Hooks.h"
#include "win/display/Keys.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RegisteredMessages.h"
#include "tests/unit/win/display/HoldChild.h"
#include "tests/unit/win/display/UntrustedScreen.h"

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

// libXrandr keeps 32 bytes for a connection that the server does not show the extension to (the
// untrusted one below); that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libXrandr.so"; }

namespace {

using displaytest::XvfbTest;

constexpr auto kWait = std::chrono::seconds(5);

class X11InputBlock : public XvfbTest {
 protected:
  void TearDown() override {
    for (XDevice* d : {keyboard_, mouse_})
      if (d) XCloseDevice(dpy_, d);
    XvfbTest::TearDown();
  }

  // Finds Xvfb's own devices and shows a focused window that takes keys and buttons.
  void Prepare() {
    int major = 2, minor = 0;
    ASSERT_EQ(XIQueryVersion(dpy_, &major, &minor), Success);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (std::strstr(info[i].name, "XTEST") != nullptr) continue;
      if (info[i].use == XISlaveKeyboard) keyboardId_ = info[i].deviceid;
      if (info[i].use == XISlavePointer) mouseId_ = info[i].deviceid;
    }
    XIFreeDeviceInfo(info);
    ASSERT_NE(keyboardId_, 0) << "Xvfb has its own keyboard";
    ASSERT_NE(mouseId_, 0) << "Xvfb has its own mouse";
    keyboard_ = XOpenDevice(dpy_, static_cast<XID>(keyboardId_));
    mouse_ = XOpenDevice(dpy_, static_cast<XID>(mouseId_));
    ASSERT_TRUE(keyboard_ && mouse_);
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.event_mask = KeyPressMask | ButtonPressMask;
    window_ = XCreateWindow(dpy_, Root(), 0, 0, 320, 240, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(dpy_, window_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    XWarpPointer(dpy_, None, window_, 0, 0, 0, 0, 10, 10);
    XSync(dpy_, False);
  }

  void DeviceKey(KeySym sym, bool down) {
    XTestFakeDeviceKeyEvent(dpy_, keyboard_, XKeysymToKeycode(dpy_, sym), down, nullptr, 0, CurrentTime);
  }

  struct Seen {
    bool deviceKey = false;
    bool deviceButton = false;
  };
  // Presses 'a' and button 1 on Xvfb's devices, then injects 'b' through the screen under test (the
  // way the viewer's keys come). The server delivers in order, so once 'b' is in, whatever of the
  // devices' events was going to reach the window has. false: 'b' never came.
  bool Probe(Seen& seen) {
    DeviceKey(XK_a, true);
    DeviceKey(XK_a, false);
    XTestFakeDeviceButtonEvent(dpy_, mouse_, 1, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceButtonEvent(dpy_, mouse_, 1, False, nullptr, 0, CurrentTime);
    XSync(dpy_, False);
    screen_->Key('B', false, true);
    screen_->Key('B', false, false);
    const KeyCode a = XKeysymToKeycode(dpy_, XK_a), b = XKeysymToKeycode(dpy_, XK_b);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ButtonPress) seen.deviceButton = true;
        if (e.type == KeyPress && e.xkey.keycode == a) seen.deviceKey = true;
        if (e.type == KeyPress && e.xkey.keycode == b) return true;
      }
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&fd, 1, 20);
    }
    return false;
  }

  // Whether this test's connection could grab the keyboard itself (it lets go again at once).
  bool KeyboardFree() {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{keyboardId_, static_cast<int>(sizeof bits), bits};
    const Status s = XIGrabDevice(dpy_, keyboardId_, Root(), CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync,
                                  False, &mask);
    if (s == GrabSuccess) XIUngrabDevice(dpy_, keyboardId_, CurrentTime);
    XSync(dpy_, False);
    return s == GrabSuccess;
  }

  bool AllDevicesEnabled() {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    bool all = info != nullptr;
    for (int i = 0; i < n; ++i) all = all && info[i].enabled;
    if (info) XIFreeDeviceInfo(info);
    return all;
  }

  int keyboardId_ = 0, mouseId_ = 0;
  XDevice* keyboard_ = nullptr;
  XDevice* mouse_ = nullptr;
  Window window_ = 0;
};

template <typename F>
bool WaitFor(F done) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(X11InputBlock, TheDevicesReachNoWindowWhileInjectedInputPasses) {
  START_XVFB(320, 240, 24);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  Seen free;
  ASSERT_TRUE(Probe(free));
  ASSERT_TRUE(free.deviceKey && free.deviceButton) << "the devices' events arrive before the block";

  ASSERT_TRUE(screen_->BlockPhysicalInput(true));
  EXPECT_TRUE(screen_->PhysicalInputBlocked());
  EXPECT_FALSE(KeyboardFree());
  EXPECT_TRUE(AllDevicesEnabled()) << "held, not switched off";
  Seen blocked;
  ASSERT_TRUE(Probe(blocked)) << "injected keys pass the block";
  EXPECT_FALSE(blocked.deviceKey);
  EXPECT_FALSE(blocked.deviceButton);

  ASSERT_TRUE(screen_->BlockPhysicalInput(false));
  EXPECT_FALSE(screen_->PhysicalInputBlocked());
  Seen after;
  ASSERT_TRUE(Probe(after));
  EXPECT_TRUE(after.deviceKey && after.deviceButton);
}

TEST_F(X11InputBlock, CtrlAltDelOnTheKeyboardEndsTheBlock) {
  START_XVFB(320, 240, 24);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_TRUE(screen_->BlockPhysicalInput(true));
  for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_Delete}) DeviceKey(sym, true);
  for (KeySym sym : {XK_Delete, XK_Alt_L, XK_Control_L}) DeviceKey(sym, false);
  XSync(dpy_, False);
  ASSERT_TRUE(WaitFor([&] { return !screen_->PhysicalInputBlocked(); }));
  EXPECT_TRUE(KeyboardFree());
  Seen after;
  ASSERT_TRUE(Probe(after));
  EXPECT_TRUE(after.deviceKey && after.deviceButton);
  // Asked again, the block holds again.
  ASSERT_TRUE(screen_->BlockPhysicalInput(true));
  EXPECT_FALSE(KeyboardFree());
}

// Pause on the machine's own keyboard reaches the desktop thread's queue as the keypressed message
// of the hints, also while the block holds the keyboard; the technician's injected Pause does not.
TEST_F(X11InputBlock, PauseOnTheKeyboardIsPostedAndAnInjectedOneIsNot) {
  START_XVFB(320, 240, 24);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const win::UINT drawRect = win::RegisterWindowMessage("Orvane.Update.DrawRect");
  const win::UINT copyRect = win::RegisterWindowMessage("Orvane.Update.CopyRect");
  const win::UINT mouse = win::RegisterWindowMessage("Orvane.Update.Mouse");
  const win::UINT keys = win::RegisterWindowMessage("Orvane.Keypressed");
  win::MSG msg;
  win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);  // the thread's queue exists
  ASSERT_TRUE(win::SetHooks(win::GetCurrentThreadId(), drawRect, copyRect, mouse, keys, 0));
  // Pauses posted within a wait; the other hints are dropped.
  const auto pausesWithin = [&](std::chrono::milliseconds wait) {
    int pauses = 0;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (pauses == 0 && std::chrono::steady_clock::now() < end) {
      while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE))
        if (msg.message == keys) pauses += msg.wParam == win::VK_PAUSE ? 1 : 100;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pauses;
  };
  const auto physicalPause = [&] {
    DeviceKey(XK_Pause, true);
    DeviceKey(XK_Pause, false);
    XSync(dpy_, False);
  };
  // The hints' connection selects the keys on its own thread: the first press may come before that.
  bool watching = false;
  for (int i = 0; i < 25 && !watching; ++i) {
    physicalPause();
    watching = pausesWithin(std::chrono::milliseconds(200)) > 0;
  }
  ASSERT_TRUE(watching) << "no keypressed message for Pause on the keyboard";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pausesWithin(std::chrono::milliseconds(0));  // a late one of the retries

  // In server order: the injected press first, then the keyboard's; only the latter is posted.
  screen_->Key(win::VK_PAUSE, false, true);
  screen_->Key(win::VK_PAUSE, false, false);
  physicalPause();
  EXPECT_EQ(pausesWithin(kWait), 1);

  ASSERT_TRUE(screen_->BlockPhysicalInput(true));
  physicalPause();
  EXPECT_EQ(pausesWithin(kWait), 1) << "the raw keys pass the block's grab";
  ASSERT_TRUE(screen_->BlockPhysicalInput(false));
  win::UnSetHooks(0);
}

// SIGKILL gives the program no chance to clean up; the server lets go with the connection.
TEST_F(X11InputBlock, AKilledProcessLeavesTheDevicesFree) {
  START_XVFB(320, 240, 24);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  displaytest::HoldChild child;
  ASSERT_EQ(child.Start("block", xvfb_->display()), '1');
  EXPECT_FALSE(KeyboardFree());
  Seen blocked;
  ASSERT_TRUE(Probe(blocked));
  EXPECT_FALSE(blocked.deviceKey || blocked.deviceButton);

  ASSERT_TRUE(child.Kill());
  EXPECT_TRUE(WaitFor([&] { return KeyboardFree(); }));
  EXPECT_TRUE(AllDevicesEnabled());
  Seen after;
  ASSERT_TRUE(Probe(after));
  EXPECT_TRUE(after.deviceKey && after.deviceButton);
}

// Leaving with the block on gives the devices back at once.
TEST_F(X11InputBlock, ClosingTheScreenLetsGo) {
  START_XVFB(320, 240, 24);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_TRUE(screen_->BlockPhysicalInput(true));
  EXPECT_FALSE(KeyboardFree());
  win::UseScreen(nullptr);
  screen_.reset();
  EXPECT_TRUE(KeyboardFree());
}

TEST_F(X11InputBlock, RefusedByTheServerReportsFailure) {
  START_XVFB(320, 240, 24);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // A connection of a client the server does not trust is not even shown the input extension.
  std::shared_ptr<win::Screen> untrusted = displaytest::OpenUntrustedScreen(dpy_, xvfb_->display());
  ASSERT_NE(untrusted, nullptr);
  EXPECT_FALSE(untrusted->BlockPhysicalInput(true));
  EXPECT_FALSE(untrusted->PhysicalInputBlocked());
  EXPECT_TRUE(KeyboardFree());
  untrusted.reset();
}

}  // namespace
