// The session's type: the order of logind's Type, XDG_SESSION_TYPE and WAYLAND_DISPLAY, logind's
// double deciding over the environment, and an X display of a Wayland session told apart from the
// virtual desktop.
#include "win/display/SessionType.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/LogindDouble.h"
#include "tests/support/ScopedEnv.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"
#include "tests/unit/win/display/XvfbFixture.h"  // last: Xlib's macros

namespace {

struct TypeCase {
  const char* logindType;
  const char* xdgSessionType;
  const char* waylandDisplay;
  bool wayland;
};

TEST(SessionType, LogindThenXdgSessionTypeThenWaylandDisplayDecide) {
  const TypeCase cases[] = {
      {"wayland", "x11", "", true},
      {"x11", "wayland", "wayland-0", false},
      {"tty", "wayland", "", true},  // a type that says nothing of the display falls through
      {"", "wayland", "", true},
      {"", "x11", "wayland-0", false},
      {"", "tty", "wayland-0", false},
      {"", "", "wayland-0", true},
      {"", "", "", false},
      {"unspecified", "", "", false},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::string(c.logindType) + " / " + c.xdgSessionType + " / " + c.waylandDisplay);
    EXPECT_EQ(win::IsWaylandSessionType(c.logindType, c.xdgSessionType, c.waylandDisplay), c.wayland);
  }
}

TEST(SessionType, LogindsTypeOfTheOwnSessionDecidesOverTheEnvironment) {
  testsupport::LogindDouble logind;
  ASSERT_TRUE(logind.Ok()) << "logind's double did not come up";
  ASSERT_TRUE(logind.AddSession("7", 1000, "alice", true, "", 1, "wayland"));
  ASSERT_TRUE(logind.AddSession("8", 1000, "alice", false, ":8", 1, "x11"));
  testsupport::ScopedEnv env;
  env.Set("WAYLAND_DISPLAY", nullptr);
  env.Set("XDG_SESSION_ID", "7");
  env.Set("XDG_SESSION_TYPE", "x11");
  EXPECT_TRUE(win::WaylandSession());
  env.Set("XDG_SESSION_ID", "8");
  env.Set("XDG_SESSION_TYPE", "wayland");
  EXPECT_FALSE(win::WaylandSession());
  // A session logind does not know leaves the choice to the environment.
  env.Set("XDG_SESSION_ID", "99");
  EXPECT_TRUE(win::WaylandSession());
}

class XWaylandScreen : public displaytest::XvfbTest {};

TEST_F(XWaylandScreen, OnlyTheXDisplayOfAWaylandSessionCannotBeServed) {
  START_XVFB(64, 48, 24);
  testsupport::ScopedEnv env;
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", nullptr);  // logind is not asked under the test's root
  env.Set("WAYLAND_DISPLAY", nullptr);
  env.Set("XDG_SESSION_TYPE", "wayland");
  EXPECT_TRUE(win::XWaylandScreen());
  env.Set("XDG_SESSION_TYPE", "x11");
  EXPECT_FALSE(win::XWaylandScreen());
  // The virtual desktop serves whatever the session is.
  env.Set("XDG_SESSION_TYPE", "wayland");
  win::UseScreen(std::make_shared<win::VirtualDesktop>());
  EXPECT_FALSE(win::XWaylandScreen());
}

}  // namespace
