// The screen saver switch where no screen saver service is on the session bus: a recording
// xdg-screensaver on PATH is told to suspend for a window of the process that exists but is never
// mapped, and to resume for the same window, which then goes; the X server's own saver is left
// alone. Without the program the X saver's time-out is the switch.
#include "tests/unit/win/display/XvfbFixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/RecordingOpener.h"
#include "win/display/SystemParameters.h"

namespace {

class XdgScreenSaver : public displaytest::XvfbTest {
 protected:
  void TearDown() override {
    win::SystemParametersInfo(win::SPI_SETSCREENSAVEACTIVE, 1, nullptr, 0);
    XvfbTest::TearDown();
  }
  int Timeout() {
    int timeout = 0, interval = 0, blanking = 0, exposures = 0;
    XGetScreenSaver(dpy_, &timeout, &interval, &blanking, &exposures);
    return timeout;
  }
  bool Active() {
    win::BOOL active = 0;
    EXPECT_TRUE(win::SystemParametersInfo(win::SPI_GETSCREENSAVEACTIVE, 0, &active, 0));
    return active != 0;
  }
  // The window's class and map state, or false when it does not exist.
  bool WindowState(Window w, int& windowClass, int& mapState) {
    XSync(dpy_, False);
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes a{};
    const Status ok = XGetWindowAttributes(dpy_, w, &a);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    windowClass = a.c_class;
    mapState = a.map_state;
    return ok != 0;
  }
};

TEST_F(XdgScreenSaver, SuspendsForAnUnmappedWindowOfItsOwnAndResumesForIt) {
  if (!Start(64, 48, 24)) return;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no desktop service: the test's root names no bus
  XSetScreenSaver(dpy_, 600, 60, DefaultBlanking, DefaultExposures);
  XSync(dpy_, False);
  testsupport::RecordingOpener program("xdg-screensaver");
  ASSERT_TRUE(program.Ready());
  ASSERT_TRUE(Active());

  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETSCREENSAVEACTIVE, 0, nullptr, win::SPIF_SENDCHANGE));
  auto calls = program.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[0], "suspend");
  const Window window = std::strtoul(calls[0].args[1].c_str(), nullptr, 16);
  int windowClass = 0, mapState = 0;
  ASSERT_TRUE(WindowState(window, windowClass, mapState)) << calls[0].args[1];
  EXPECT_EQ(windowClass, InputOnly);
  EXPECT_EQ(mapState, IsUnmapped);
  EXPECT_FALSE(Active());
  EXPECT_EQ(Timeout(), 600) << "the X server's saver is left alone";

  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETSCREENSAVEACTIVE, 1, nullptr, win::SPIF_SENDCHANGE));
  calls = program.WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"resume", calls[0].args[1]}));
  EXPECT_FALSE(WindowState(window, windowClass, mapState)) << "the suspension's window is gone";
  EXPECT_TRUE(Active());
  EXPECT_EQ(Timeout(), 600);
}

TEST_F(XdgScreenSaver, WithoutTheProgramTheXSaverIsTheSwitch) {
  if (!Start(64, 48, 24)) return;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  XSetScreenSaver(dpy_, 600, 60, DefaultBlanking, DefaultExposures);
  XSync(dpy_, False);
  const char* path = std::getenv("PATH");
  const std::string old = path != nullptr ? path : "";
  setenv("PATH", "/nonexistent-halvek-folder", 1);
  const bool off = win::SystemParametersInfo(win::SPI_SETSCREENSAVEACTIVE, 0, nullptr, win::SPIF_SENDCHANGE);
  setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(off);
  EXPECT_EQ(Timeout(), 0);
  EXPECT_FALSE(Active());
  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETSCREENSAVEACTIVE, 1, nullptr, win::SPIF_SENDCHANGE));
  EXPECT_EQ(Timeout(), 600);
}

}  // namespace
