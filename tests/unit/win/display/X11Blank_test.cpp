// Darkened monitors on Xvfb, whose RandR keeps a gamma ramp per CRTC: every ramp at zero while the
// captured framebuffer stays as it was, exactly the old ramps back at the end, and, after a process
// died while darkening, at the next start of a screen; a client not shown RandR says it cannot;
// Ctrl+Alt+Del on the server's own keyboard lights them again by itself.
#include "tests/unit/win/display/XvfbFixture.h"
#include "tests/unit/win/display/HoldChild.h"
#include "tests/unit/win/display/UntrustedScreen.h"

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>


namespace {

using displaytest::XvfbTest;

struct Ramp {
  RRCrtc crtc;
  std::vector<unsigned short> red, green, blue;
  friend bool operator==(const Ramp&, const Ramp&) = default;
};

class X11Blank : public XvfbTest {
 protected:
  // Every CRTC's ramp as this test's own connection reads it.
  std::vector<Ramp> Ramps() {
    std::vector<Ramp> out;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, Root());
    for (int i = 0; res != nullptr && i < res->ncrtc; ++i) {
      if (XRRGetCrtcGammaSize(dpy_, res->crtcs[i]) <= 0) continue;
      XRRCrtcGamma* g = XRRGetCrtcGamma(dpy_, res->crtcs[i]);
      out.push_back(Ramp{res->crtcs[i], {g->red, g->red + g->size}, {g->green, g->green + g->size},
                         {g->blue, g->blue + g->size}});
      XRRFreeGamma(g);
    }
    if (res) XRRFreeScreenResources(res);
    return out;
  }
  // Ramps of their own that no server starts with, so that "back as they were" means these.
  std::vector<Ramp> SetOwnRamps() {
    std::vector<Ramp> ramps = Ramps();
    for (Ramp& r : ramps) {
      XRRCrtcGamma* g = XRRAllocGamma(static_cast<int>(r.red.size()));
      for (std::size_t i = 0; i < r.red.size(); ++i) {
        g->red[i] = r.red[i] = static_cast<unsigned short>(i * 97);
        g->green[i] = r.green[i] = static_cast<unsigned short>(65535 - i * 31);
        g->blue[i] = r.blue[i] = static_cast<unsigned short>(i * 13 + 7);
      }
      XRRSetCrtcGamma(dpy_, r.crtc, g);
      XRRFreeGamma(g);
    }
    XSync(dpy_, False);
    return ramps;
  }
  static bool AllDark(const std::vector<Ramp>& ramps) {
    if (ramps.empty()) return false;
    for (const Ramp& r : ramps)
      for (const auto* channel : {&r.red, &r.green, &r.blue})
        for (unsigned short v : *channel)
          if (v != 0) return false;
    return true;
  }
  std::vector<win::BYTE> Captured() {
    std::vector<win::BYTE> out(320 * 240 * 4);
    EXPECT_TRUE(screen_->Capture(win::RECT{0, 0, 320, 240}, out.data(), 320 * 4));
    return out;
  }
  bool RecordLeft() {
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(root_->path()) / "sessions"))
      if (e.path().filename().string().rfind("blank-", 0) == 0) return true;
    return false;
  }
};

TEST_F(X11Blank, MonitorsGoDarkWhileTheCaptureStaysWhole) {
  START_XVFB(320, 240, 24);
  const std::vector<Ramp> own = SetOwnRamps();
  if (own.empty()) {
    // A server without ramps: the screen says so rather than claim a dark screen.
    EXPECT_FALSE(screen_->BlankOutputs(true));
    GTEST_SKIP() << "this Xvfb's RandR has no gamma ramps";
  }
  XSetForeground(dpy_, DefaultGC(dpy_, 0), 0x3366CC);
  XFillRectangle(dpy_, Root(), DefaultGC(dpy_, 0), 20, 30, 100, 80);
  XSync(dpy_, False);
  const std::vector<win::BYTE> before = Captured();

  ASSERT_TRUE(screen_->BlankOutputs(true));
  EXPECT_TRUE(AllDark(Ramps()));
  EXPECT_EQ(Captured(), before) << "the technician keeps seeing the desktop";
  EXPECT_TRUE(RecordLeft()) << "kept until the ramps are back";
  EXPECT_TRUE(screen_->BlankOutputs(true)) << "asked twice, still dark, the old ramps still kept";

  ASSERT_TRUE(screen_->BlankOutputs(false));
  EXPECT_EQ(Ramps(), own);
  EXPECT_FALSE(RecordLeft());
  EXPECT_EQ(Captured(), before);
}

TEST_F(X11Blank, TheNextStartPutsBackWhatADeadProcessDarkened) {
  START_XVFB(320, 240, 24);
  const std::vector<Ramp> own = SetOwnRamps();
  if (own.empty()) GTEST_SKIP() << "this Xvfb's RandR has no gamma ramps";
  displaytest::HoldChild child;
  ASSERT_EQ(child.Start("blank", xvfb_->display()), '1');
  ASSERT_TRUE(AllDark(Ramps()));
  // While the darkening process lives, another screen on the display leaves its work alone.
  EXPECT_NE(win::OpenX11Screen(xvfb_->display()), nullptr);
  EXPECT_TRUE(AllDark(Ramps()));

  ASSERT_TRUE(child.Kill());
  EXPECT_TRUE(AllDark(Ramps())) << "the server keeps the ramps after the process is gone";
  ASSERT_NE(win::OpenX11Screen(xvfb_->display()), nullptr);
  EXPECT_EQ(Ramps(), own);
  EXPECT_FALSE(RecordLeft());
}

// The person's way back does not wait on the program: the watch puts the ramps back as the chord
// is typed on Xvfb's own keyboard (a device like a physical one); the program's end of the blanking
// then only forgets it, and blanking again darkens again.
TEST_F(X11Blank, CtrlAltDelOnTheKeyboardLightsTheMonitorsByItself) {
  START_XVFB(320, 240, 24);
  const std::vector<Ramp> own = SetOwnRamps();
  if (own.empty()) GTEST_SKIP() << "this Xvfb's RandR has no gamma ramps";
  int major = 2, minor = 0, n = 0, id = 0;
  ASSERT_EQ(XIQueryVersion(dpy_, &major, &minor), Success);
  XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
  for (int i = 0; i < n; ++i)
    if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") == nullptr) id = info[i].deviceid;
  XIFreeDeviceInfo(info);
  XDevice* keyboard = id != 0 ? XOpenDevice(dpy_, static_cast<XID>(id)) : nullptr;
  ASSERT_NE(keyboard, nullptr) << "Xvfb has its own keyboard";

  ASSERT_TRUE(screen_->BlankOutputs(true));
  ASSERT_TRUE(AllDark(Ramps()));
  EXPECT_FALSE(screen_->BlankEndedLocally());
  for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_Delete})
    XTestFakeDeviceKeyEvent(dpy_, keyboard, XKeysymToKeycode(dpy_, sym), True, nullptr, 0, CurrentTime);
  for (KeySym sym : {XK_Delete, XK_Alt_L, XK_Control_L})
    XTestFakeDeviceKeyEvent(dpy_, keyboard, XKeysymToKeycode(dpy_, sym), False, nullptr, 0, CurrentTime);
  XSync(dpy_, False);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!screen_->BlankEndedLocally() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(screen_->BlankEndedLocally());
  EXPECT_EQ(Ramps(), own);

  ASSERT_TRUE(screen_->BlankOutputs(false));
  EXPECT_EQ(Ramps(), own);
  EXPECT_FALSE(RecordLeft());
  EXPECT_FALSE(screen_->BlankEndedLocally());
  ASSERT_TRUE(screen_->BlankOutputs(true));
  EXPECT_TRUE(AllDark(Ramps()));
  ASSERT_TRUE(screen_->BlankOutputs(false));
  EXPECT_EQ(Ramps(), own);
  XCloseDevice(dpy_, keyboard);
}

TEST_F(X11Blank, AClientWithoutRandrSaysItCannot) {
  START_XVFB(320, 240, 24);
  const std::vector<Ramp> own = SetOwnRamps();
  std::shared_ptr<win::Screen> untrusted = displaytest::OpenUntrustedScreen(dpy_, xvfb_->display());
  ASSERT_NE(untrusted, nullptr);
  EXPECT_FALSE(untrusted->BlankOutputs(true));
  EXPECT_EQ(Ramps(), own);
  EXPECT_TRUE(untrusted->BlankOutputs(false));
  untrusted.reset();
}

}  // namespace
