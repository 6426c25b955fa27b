// The served machine against logind's double on a private bus: the restart through logind's Reboot,
// refused before anything is stored when nothing may restart, safe mode refused; the service's
// session child in logind's active X session with its display and authority.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "morvex/ProcessMode.h"
#include "shell/ReconnectCode.h"
#include "shell/RestartControl.h"
#include "shell/SessionWatcher.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/TempRoot.h"
#include "win/core/Clock.h"
#include "win/sys/Power.h"
#include "win/sys/Process.h"
#include "win/sys/RegKey.h"
#include "tests/support/LogindDouble.h"

namespace {

namespace fs = std::filesystem;

// Runs the restart and session-child code against a LogindDouble and checks both the results and
// the calls the double recorded. The restart tests share process-wide state, the service-process
// flag and the stored reconnect code, so the fixture resets both around each test. The session
// tests launch a shell script that writes its environment to a file, wait for it to exit, then
// search that file for the expected variables.
class RestartWithLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    SetServiceProcess(true);
    reconnectcode::DeleteReconnectCode();
  }
  void TearDown() override {
    // Comes first so that no reboot thread is left to run into the next test. A timeout returns
    // from here at once, leaving the code and the service flag as they are.
    ASSERT_TRUE(restart::WaitRebootThreads(10000));
    reconnectcode::DeleteReconnectCode();
    SetServiceProcess(false);
  }
  static bool SafeBootEntry() {
    win::RegKey key;
    return key.Open(win::HKEY_LOCAL_MACHINE, restart::kSafeBootKey) == win::ERROR_SUCCESS;
  }
};

TEST_F(RestartWithLogind, TheRestartIsLogindsRebootAfterTheAnswerHadTime) {
  testsupport::LogindDouble logind;
  ASSERT_TRUE(logind.Ok());
  win::FakeClock clock(1000);
  // In place before the request, so the reboot thread's delay runs on this clock and ends only
  // when the test advances it.
  win::ScopedClock scoped(clock);
  std::string code;
  ASSERT_EQ(restart::RequestReboot(false, code), 0);
  EXPECT_EQ(code.size(), reconnectcode::kCodeLength);
  EXPECT_TRUE(reconnectcode::ReconnectCodeWaits());
  // Once the thread is known to be waiting, the empty Reboot list below shows that the delay holds
  // it back, not that it has yet to start.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, std::chrono::seconds(10)));
  EXPECT_TRUE(logind.Calls("Reboot").empty());
  clock.Advance(restart::kRebootDelayMs);
  ASSERT_TRUE(restart::WaitRebootThreads(10000));
  EXPECT_EQ(logind.Calls("Reboot"), std::vector<std::string>{"false"}) << "not interactive";
  EXPECT_TRUE(win::RecordedPowerActions().empty()) << "nothing recorded in its place";
}

TEST_F(RestartWithLogind, WhenNothingMayRestartTheAnswerIsFailureAndNothingIsStored) {
  for (const char* can : {"no", "challenge"}) {
    SCOPED_TRACE(can);
    // A new double for each answer, so the recorded calls start empty; the first pass hands it
    // {"CanReboot": "no"}.
    testsupport::LogindDouble logind(std::string("{\"CanReboot\": \"") + can + "\"}");
    ASSERT_TRUE(logind.Ok());
    std::string code;
    EXPECT_EQ(restart::RequestReboot(false, code), 3);
    EXPECT_TRUE(code.empty());
    EXPECT_FALSE(reconnectcode::ReconnectCodeWaits());
    // Read the calls only after this wait, so that a thread started by mistake would have had time
    // to show itself.
    EXPECT_TRUE(restart::WaitRebootThreads(1000));
    EXPECT_TRUE(logind.Calls("Reboot").empty());
  }
}

TEST_F(RestartWithLogind, SafeModeIsRefusedAndChangesNothing) {
  testsupport::LogindDouble logind;
  ASSERT_TRUE(logind.Ok());
  std::string code;
  EXPECT_EQ(restart::RequestReboot(true, code), 3);
  EXPECT_TRUE(code.empty());
  EXPECT_FALSE(reconnectcode::ReconnectCodeWaits());
  EXPECT_TRUE(win::BootOption("safeboot").empty());
  EXPECT_FALSE(SafeBootEntry());
  EXPECT_TRUE(restart::WaitRebootThreads(1000));
  EXPECT_TRUE(logind.Calls("Reboot").empty()) << "never a normal restart in its place";
}

TEST(SessionChildWithLogind, StartsInTheActiveXSessionWithItsDisplayAndAuthorityAndFollowsASwitch) {
  peers::TempDir dir;
  const std::string authority = dir.path() + "/Xauthority";
  peers::XvfbServer xvfb(64, 48, 24, authority);
  testsupport::LogindDouble logind;
  ASSERT_TRUE(logind.Ok());
  ASSERT_TRUE(logind.AddSession("3", 0, "root", true, xvfb.display()));
  EXPECT_EQ(GetActiveConsoleSession(), 3u);

  const std::string out = dir.path() + "/child.txt";
  const std::string program = dir.path() + "/child.sh";
  // The child's X client reaches the display only with the cookie its environment names.
  std::ofstream(program) << "#!/bin/sh\nenv > " << out << "\nxdpyinfo >/dev/null 2>&1 && echo 'x ok' >> " << out
                         << "\n";
  // The script is launched directly as a program, so it needs the execute bit.
  fs::permissions(program, fs::perms(0755));
  win::Process child;
  ASSERT_TRUE(LaunchSessionProgram(program, 3, child));
  ASSERT_EQ(child.Wait(10000), win::WAIT_OBJECT_0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  // The added newline lets the first variable match too. Searching for whole lines keeps a display
  // such as :1 from matching :10.
  const std::string env = "\n" + text.str();
  EXPECT_NE(env.find("\nHALVEK_SESSION=3\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nDISPLAY=" + xvfb.display() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nXAUTHORITY=" + authority + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nx ok\n"), std::string::npos) << env;

  // A user switch at the machine: the watcher's next pass sees the other session.
  ASSERT_TRUE(logind.AddSession("4", 0, "root", false, ":9"));
  // Adding session 4 as inactive does not switch to it; this call does.
  ASSERT_TRUE(logind.Activate("4"));
  EXPECT_EQ(GetActiveConsoleSession(), 4u);
}

// The console user's session bus goes to the child where the user's runtime folder holds it as
// theirs (the child reaches it as the user); a socket there of another account is not named.
TEST(SessionChildWithLogind, GetsTheUsersSessionBusWhereItIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a runtime folder of another account";
  constexpr unsigned kUid = 61234;  // an account nobody has: only the folder's owner matters
  const std::string runtime = "/run/user/" + std::to_string(kUid);
  // The guard below deletes the whole folder, so one that was already there must not be used.
  if (fs::exists(runtime)) GTEST_SKIP() << runtime << " exists already";
  ASSERT_TRUE(fs::create_directories(runtime));
  // Removes the folder on every way out, including an ASSERT that returns early.
  struct Gone {
    std::string path;
    ~Gone() { fs::remove_all(path); }
  } gone{runtime};
  const std::string bus = runtime + "/bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s", bus.c_str());
  // Binding creates the socket file, which stays after the descriptor is closed. Nothing needs to
  // listen, as the test looks only at the path and its owner.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::close(listener);

  testsupport::LogindDouble logind;
  ASSERT_TRUE(logind.Ok());
  ASSERT_TRUE(logind.AddSession("5", kUid, "someone", true));
  peers::TempDir dir;
  const std::string program = dir.path() + "/child.sh";
  struct Case {
    unsigned owner;
    bool named;
  };
  // The same socket belongs first to 61234, the session's user, and is named; then to 61235, and
  // is not.
  for (const Case c : {Case{kUid, true}, Case{kUid + 1, false}}) {
    SCOPED_TRACE(c.owner);
    ASSERT_EQ(::chown(bus.c_str(), c.owner, c.owner), 0);
    // One output file per owner, so the second pass cannot read what the first one wrote.
    const std::string out = dir.path() + "/child" + std::to_string(c.owner) + ".txt";
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is launched.
    std::ofstream(program) << "#!/bin/sh\nenv > " << out << "\n";
    fs::permissions(program, fs::perms(0755));
    win::Process child;
    ASSERT_TRUE(LaunchSessionProgram(program, 5, child));
    ASSERT_EQ(child.Wait(10000), win::WAIT_OBJECT_0);
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    const std::string env = "\n" + text.str();
    EXPECT_EQ(env.find("\nDBUS_SESSION_BUS_ADDRESS=unix:path=" + bus + "\n") != std::string::npos, c.named) << env;
    // Rules out any other bus address as well, not just this path.
    if (!c.named) EXPECT_EQ(env.find("\nDBUS_SESSION_BUS_ADDRESS="), std::string::npos) << env;
  }
}

}  // namespace
