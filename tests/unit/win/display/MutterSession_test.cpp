// Opening GNOME's remote-desktop session against doubles of mutter's interfaces on a private session
// bus: every refusal comes back as the reason, and nothing waits for ever.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/SessionBusDouble.h"
#include "win/display/RemoteDesktop.h"

namespace {

constexpr char kRemoteDesktop[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRemoteDesktopPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kScreenCast[] = "org.gnome.Mutter.ScreenCast";
constexpr char kScreenCastPath[] = "/org/gnome/Mutter/ScreenCast";

struct Case {
  const char* name;
  bool mutter;                // the doubles own mutter's names
  const char* createSession;  // CreateSession's code (python), when they do
  const char* reason;         // what the reason starts with
};

class MutterSessionReason : public ::testing::TestWithParam<Case> {};

TEST_P(MutterSessionReason, TellsWhatGnomeAnswered) {
  const Case& c = GetParam();
  testsupport::SessionBusDouble bus;
  ASSERT_TRUE(bus.Ok());
  if (c.mutter) {
    ASSERT_TRUE(bus.StartMock({kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop}, kRemoteDesktop));
    ASSERT_TRUE(bus.StartMock({kScreenCast, kScreenCastPath, kScreenCast}, kScreenCast));
    ASSERT_TRUE(bus.CallOk(kRemoteDesktop, kRemoteDesktopPath, testsupport::SessionBusDouble::kMock, "AddMethod",
                           g_variant_new("(sssss)", kRemoteDesktop, "CreateSession", "", "o", c.createSession)));
  }
  std::string reason;
  EXPECT_EQ(win::OpenMutterSession(reason), nullptr);
  EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MutterSessionReason,
    ::testing::Values(
        Case{"NoMutter", false, "", "GNOME's remote desktop is not available in this session."},
        Case{"Refused", true,
             "raise dbus.exceptions.DBusException('Remote desktop is disabled', "
             "name='org.freedesktop.DBus.Error.AccessDenied')",
             "GNOME refused CreateSession: Remote desktop is disabled"},
        // A session path that leads nowhere: its SessionId cannot be read.
        Case{"NoSessionObject", true, "ret = dbus.ObjectPath('/org/gnome/Mutter/RemoteDesktop/Session/gone')",
             "GNOME refused Get: "}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
