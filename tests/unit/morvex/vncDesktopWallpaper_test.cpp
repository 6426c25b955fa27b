// Hiding and restoring the served desktop's wallpaper on the virtual desktop, in and out of
// service mode: the console user's identity is asked for only as the service, and a failure to
// take it does not stop the restore.
#include <gtest/gtest.h>

#include <memory>

#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "morvex/vncDesktopWallpaper.h"
#include "tests/unit/morvex/socket_test_support.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"

namespace {

struct ModeCase {
  const char* name;
  bool service;
};

TEST(DesktopWallpaper, HiddenAndRestoredInEachMode) {
  const ModeCase cases[] = {{"interactive", false}, {"service", true}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<win::VirtualDesktop>(64, 48, 32, true);
    win::UseScreen(desktop);
    const auto picture = desktop->Pixels();
    SetServiceProcess(c.service);
    // Whether this thread can act as the console user here (root with a user logged on).
    const bool canImpersonate = BeginUserImpersonation();
    if (canImpersonate) EndImpersonation();
    const bool failureLogged = c.service && !canImpersonate;
    {
      socktest::LogCapture log;
      EXPECT_TRUE(HideDesktop());
      EXPECT_EQ(desktop->PixelAt(5, 5), desktop->PixelOf(0));
      EXPECT_FALSE(g_activeDesktopWasOn);  // no shell here
      EXPECT_TRUE(RestoreDesktop());
      EXPECT_EQ(desktop->Pixels(), picture);
      EXPECT_TRUE(log.Contains("Hide desktop"));
      EXPECT_TRUE(log.Contains("Restoring Desktop returned 1"));
      EXPECT_EQ(log.Contains("Restoring Desktop: impersonating actual user failed!"), failureLogged);
    }
    SetServiceProcess(false);
    win::UseScreen(nullptr);
  }
}

}  // namespace
