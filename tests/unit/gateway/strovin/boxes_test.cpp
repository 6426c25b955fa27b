// Strovin's boxes on the session's display: started with a display of the test's own, the fatal
// start-up box and the status box wait there as mapped windows titled "Strovin" until a person
// answers them with Return.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "strovin_test_support.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Messages.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace strovintest;

class StrovinBoxes : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<peers::XvfbServer>(800, 600);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  // The mapped top-level window with the title, or 0.
  Window Box(const char* title) {
    Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      XWindowAttributes a;
      XTextProperty name{};
      if (!XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable) continue;
      if (XGetWMName(dpy_, children[i], &name) && name.value != nullptr) {
        if (std::string(reinterpret_cast<char*>(name.value)) == title) found = children[i];
        XFree(name.value);
      }
    }
    if (children) XFree(children);
    return found;
  }
  Window WaitForBox(StrovinProcess& p) {
    for (int i = 0; i < 1500 && p.Running(); ++i) {
      if (Window w = Box("Strovin")) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  // The person presses Return in the box.
  void Answer(Window box) {
    XSetInputFocus(dpy_, box, RevertToPointerRoot, CurrentTime);
    const KeyCode key = XKeysymToKeycode(dpy_, XK_Return);
    XTestFakeKeyEvent(dpy_, key, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, key, False, CurrentTime);
    XSync(dpy_, False);
  }

  std::unique_ptr<peers::XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
};

// An invalid strovin.json: the fatal box stays on the display until answered, then the exit code is 1.
TEST_F(StrovinBoxes, TheFatalBoxWaitsOnTheDisplayForItsAnswer) {
  TempTree tree;
  WriteFile(tree.Bin() / "strovin.json", "{\"server\": ");
  StrovinProcess p(tree, {}, std::nullopt, std::nullopt, xvfb_->Env());
  const Window box = WaitForBox(p);
  ASSERT_NE(box, 0u) << "no box on the display; " << p.Wait(std::chrono::seconds(1)).err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p.Running()) << "ended before the box was answered";
  Answer(box);
  const Ended e = p.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 1u);
  EXPECT_NE(ReadFile(tree.ConfigData() / "strovin.log").find("strovin.json inválido: "), std::string::npos);
}

// The status command (the settings' button) shows its box there too; answered, it goes away and the
// control window goes on.
TEST_F(StrovinBoxes, TheStatusBoxShowsOnTheDisplay) {
  TempTree tree;
  StrovinProcess p(tree, {}, std::nullopt, std::nullopt, xvfb_->Env());
  const win::HWND control = WaitForControlWindow(p);
  ASSERT_NE(control, nullptr);
  ASSERT_TRUE(win::PostMessage(control, win::WM_COMMAND, 4027, 0));
  const Window box = WaitForBox(p);
  ASSERT_NE(box, 0u) << "no status box on the display";
  Answer(box);
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {
    gone = Box("Strovin") == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the box stays after its answer";
  EXPECT_TRUE(p.Running());
  ASSERT_TRUE(win::PostMessage(control, win::WM_COMMAND, 4030, 0));
  const Ended e = p.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0u) << e.err;
}

}  // namespace
