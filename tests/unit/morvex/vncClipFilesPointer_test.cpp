// On an Xvfb display: the paste's Ctrl+V under openbox (with one of this process's windows in
// front, the window under the pointer, another program's, is activated and the keys arrive there;
// another program's window in front keeps them), and the description of the clipboard's owner (its
// process and the formats its TARGETS offer) that the copy query writes to the diagnostic log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvex/ClipFilesFolders.h"
#include "morvex/vncClipFiles.h"
#include "tests/unit/morvex/ClipboardOwner.h"
#include "win/display/ClipboardRead.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/XWindowProperty.h"
#include "win/display/Screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

class PasteAtPointer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peers::FindProgram("Xvfb").empty() || peers::FindProgram("openbox").empty())
      GTEST_SKIP() << "Xvfb or openbox missing";
    xvfb_ = std::make_unique<peers::XvfbServer>(640, 480, 24);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    manager_ = std::make_unique<peers::Process>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb_->Env());
    // Openbox has finished starting once it published the work area.
    ASSERT_TRUE(Until([&] {
      return !Cardinals(DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty() &&
             !Cardinals(DefaultRootWindow(dpy_), "_NET_WORKAREA", XA_CARDINAL).empty();
    }));
    ASSERT_TRUE(win::UseX11Display(xvfb_->display()));
  }
  void TearDown() override {
    win::UseScreen(nullptr);
    manager_.reset();
    if (dpy_) XCloseDisplay(dpy_);
  }

  static bool Until(const std::function<bool()>& condition, int tries = 1000) {
    for (int i = 0; i < tries; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<long> Cardinals(Window w, const char* name, Atom type) {
    return testsupport::WindowProperty32(dpy_, w, name, type);
  }
  // A managed window of the test client that hears its keys; pid 0 tells none.
  Window Map(int x, int y, long pid) {
    const Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, 200, 150, 0, 0, 0xFFFFFF);
    XSelectInput(dpy_, w, KeyPressMask | FocusChangeMask);
    XSizeHints place{};
    place.flags = USPosition | USSize;  // where the test puts it, not where openbox would
    place.x = x, place.y = y, place.width = 200, place.height = 150;
    XSetWMNormalHints(dpy_, w, &place);
    if (pid != 0)
      XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    // A window mapped while openbox is still starting may stay unmanaged: it is mapped again.
    const Atom wmState = XInternAtom(dpy_, "WM_STATE", False);
    bool managed = false;
    for (int attempt = 0; attempt < 3 && !managed; ++attempt) {
      XUnmapWindow(dpy_, w);
      XMapWindow(dpy_, w);
      XSync(dpy_, False);
      managed = Until([&] { return !Cardinals(w, "WM_STATE", wmState).empty(); }, 300);
    }
    EXPECT_TRUE(managed) << "openbox did not manage the window";
    return w;
  }
  Window Active() {
    const std::vector<long> v = Cardinals(DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : static_cast<Window>(v[0]);
  }
  // The window that got the V with Ctrl held, 0 when none yet.
  Window CtrlVTarget() {
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_v && (e.xkey.state & ControlMask) != 0)
        return e.xkey.window;
    }
    return 0;
  }

  std::unique_ptr<peers::XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
  std::unique_ptr<peers::Process> manager_;
};

TEST_F(PasteAtPointer, TheWindowUnderThePointerGetsTheKeysUnlessAnotherProgramIsInFront) {
  struct Case {
    const char* name;
    bool ownInFront;  // the window in front is one of this process (else another program's)
  } cases[] = {
      {"a window of this process in front", true},
      {"another program's window in front", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window front = Map(20, 20, c.ownInFront ? long(getpid()) : 0);
    const Window under = Map(300, 200, 0);
    // Openbox activates each new window: the first is brought back in front as a pager asks.
    ASSERT_TRUE(Until([&] { return Active() == under; }));
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = front;
    ask.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    ask.xclient.format = 32;
    ask.xclient.data.l[0] = 2;
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
    XSync(dpy_, False);
    XTestFakeMotionEvent(dpy_, -1, 400, 275, CurrentTime);
    XSync(dpy_, False);
    ASSERT_TRUE(Until([&] {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(dpy_, &focus, &revert);
      return focus == front && Active() == front;
    }));
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
    }

    vncClipFiles::BringPointersWindowForward();
    const Window expected = c.ownInFront ? under : front;
    if (c.ownInFront) EXPECT_TRUE(Until([&] { return Active() == under; })) << "not activated";
    ASSERT_TRUE(Until([&] {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(dpy_, &focus, &revert);
      return focus == expected;
    }));
    vncClipFiles::PressCtrlV();
    Window got = 0;
    EXPECT_TRUE(Until([&] { return (got = CtrlVTarget()) != 0; })) << "no Ctrl+V arrived";
    EXPECT_EQ(got, expected);
    XDestroyWindow(dpy_, front);
    XDestroyWindow(dpy_, under);
    XSync(dpy_, False);
  }
}

TEST_F(PasteAtPointer, TheClipboardsOwnerIsDescribedByItsProcessAndFormats) {
  clipfilestest::ClipboardOwner owner(xvfb_->display(), long(getpid()));
  ASSERT_TRUE(owner.Owns());
  win::ClipboardDescription d;
  ASSERT_TRUE(win::DescribeScreenClipboard(5000, d));
  EXPECT_EQ(d.ownerPid, static_cast<win::DWORD>(getpid()));
  EXPECT_EQ(d.formats, (std::vector<std::string>{"TARGETS", "UTF8_STRING", "text/uri-list"}));
}

}  // namespace
