// Sessions, their display authority and lock state from logind's double on a private bus; the
// table under a test's root still stands for the machine where a test writes one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/LogindDouble.h"
#include "tests/support/TempRoot.h"
#include "win/sys/Desktops.h"
#include "win/sys/Logind.h"
#include "win/sys/Sessions.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/SessionNotification.h"
#include "win/ui/Window.h"

namespace {

// A process that stands as a session's leader with XAUTHORITY in its environment.
class Leader {
 public:
  // The variable is set in the child before the exec because the kernel shows a process's
  // environment as it was handed over at exec; the test's own environment stays as it was. The
  // 30-second sleep bounds how long the process lives if it is never killed, and _exit leaves
  // without running the test program's exit handlers when the exec fails.
  explicit Leader(const std::string& xauthority) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XAUTHORITY", xauthority.c_str(), 1);
      execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Leader() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unsigned Pid() const { return static_cast<unsigned>(pid_); }

 private:
  pid_t pid_ = -1;
};

std::string InputDesktopName() {
  win::HDESK desk = win::OpenInputDesktop(0, win::FALSE, 0);
  if (desk == nullptr) return "(none)";
  char name[32] = {};
  win::GetUserObjectInformation(desk, win::UOI_NAME, name, sizeof name, nullptr);
  win::CloseDesktop(desk);
  return name;
}

class LogindSessions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(logind_.Ok()) << "logind's double did not come up"; }
  peers::TempDir dir_;
  testsupport::LogindDouble logind_;
};

TEST_F(LogindSessions, TheConsoleIsSeat0sActiveSessionWithItsUserDisplayAndLeadersAuthority) {
  const std::string cookie = dir_.path() + "/cookie";
  std::ofstream(cookie) << "x";
  Leader leader(cookie);
  ASSERT_TRUE(logind_.AddSession("4", 1000, "alice", true, ":7", leader.Pid()));
  ASSERT_TRUE(logind_.AddSession("c2", 0, "root", false, ":8"));
  ASSERT_TRUE(logind_.Activate("4"));
  EXPECT_TRUE(win::SessionsFromLogind());
  EXPECT_EQ(win::WTSGetActiveConsoleSessionId(), 4u);
  win::SessionEntry e;
  // The leader's environment is read once it has exec'd: bounded retry.
  for (int i = 0; i < 100 && (e.xauthority.empty()); ++i) {
    // Until the exec the child still carries the test's environment, so an empty authority means
    // try again, up to 100 times 10 ms. A failed query is not retried.
    ASSERT_TRUE(win::QuerySessionUser(4, e));
    if (e.xauthority.empty()) usleep(10000);
  }
  EXPECT_EQ(e.user, "alice");
  EXPECT_EQ(e.uid, 1000u);
  EXPECT_EQ(e.display, ":7");
  EXPECT_EQ(e.xauthority, cookie);
  // A switch at the machine to the display manager's greeter moves the console there.
  ASSERT_TRUE(logind_.Activate("c2"));
  // An id of c and a number maps to 0x40000000 plus the number, so c2 is 0x40000002 and cannot
  // collide with a plain session 2.
  EXPECT_EQ(win::WTSGetActiveConsoleSessionId(), 0x40000002u);
  ASSERT_TRUE(win::QuerySessionUser(0x40000002u, e));
  EXPECT_EQ(e.display, ":8");
}

TEST_F(LogindSessions, WithoutTheLeadersAuthorityTheXServersOwnFileIsUsed) {
  const std::string authority = dir_.path() + "/server.auth";
  peers::XvfbServer xvfb(32, 32, 24, authority);
  // Pid 1 is given as a leader that offers no XAUTHORITY, which leaves the file the running Xvfb
  // was started with; the display is the one that server really took.
  ASSERT_TRUE(logind_.AddSession("5", 1000, "alice", true, xvfb.display(), 1));
  win::SessionEntry e;
  ASSERT_TRUE(win::QuerySessionUser(5, e));
  EXPECT_EQ(e.display, xvfb.display());
  EXPECT_EQ(e.xauthority, authority);
}

TEST_F(LogindSessions, LockingAsksLogindAndOnlyTheLockedHintLocksAndUnlocks) {
  ASSERT_TRUE(logind_.AddSession("4", 1000, "alice", true, ":7"));
  EXPECT_FALSE(win::IsSessionLocked(4));
  ASSERT_TRUE(win::LockWorkStation());
  // The double keeps the call's argument as quoted text; a list of one also shows that LockSession
  // was asked once.
  EXPECT_EQ(logind_.Calls("LockSession"), std::vector<std::string>{"'4'"});
  EXPECT_FALSE(win::IsSessionLocked(4)) << "locked only once logind says so";
  ASSERT_TRUE(logind_.SetLockedHint("4", true));
  EXPECT_TRUE(win::IsSessionLocked(4));
  // Only root may open the logon desktop, so the name is compared only then.
  if (geteuid() == 0) {
    EXPECT_EQ(InputDesktopName(), "Winlogon");
  }
  // The person unlocks at the machine: the hint clears and so does the state.
  ASSERT_TRUE(logind_.SetLockedHint("4", false));
  EXPECT_FALSE(win::IsSessionLocked(4));
  EXPECT_EQ(InputDesktopName(), "Default");
}

TEST_F(LogindSessions, ATestsTableStandsForTheMachineAndLockIsThenItsFlag) {
  ASSERT_TRUE(logind_.AddSession("4", 1000, "alice", true, ":7"));
  win::SessionTable table;
  table.console = 9;
  // Session 9 exists only in the table and 4 only in logind, so the answers below show which
  // source gave them.
  table.sessions = {{9, true, 1001, "bob", ":3"}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
  EXPECT_FALSE(win::SessionsFromLogind());
  EXPECT_EQ(win::WTSGetActiveConsoleSessionId(), 9u);
  ASSERT_TRUE(win::LockWorkStation());
  EXPECT_TRUE(win::IsSessionLocked(9));
  EXPECT_TRUE(logind_.Calls("LockSession").empty());
  // A table left behind would keep standing in for logind in later tests that share this root.
  std::filesystem::remove_all(std::string(std::getenv("HALVEK_ROOT")) + "/sessions");
}

// Default handling is enough, since the test takes the notices from the queue itself and does not
// dispatch them.
win::LRESULT NoticeProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  return win::DefWindowProc(hwnd, message, wParam, lParam);
}

TEST_F(LogindSessions, LogindsSignalsReachARegisteredWindowAsThisSessionsChanges) {
  ASSERT_TRUE(logind_.AddSession("4", 1000, "alice", true, ":7"));
  win::WNDCLASS wc;
  wc.lpfnWndProc = NoticeProc;
  wc.lpszClassName = "LogindNoticeTest";
  win::RegisterClass(wc);
  const win::HWND hwnd =
      win::CreateWindowEx(0, "LogindNoticeTest", "", win::WS_OVERLAPPED, 0, 0, 10, 10, nullptr, 0, nullptr);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(win::WTSRegisterSessionNotification(hwnd, win::NOTIFY_FOR_THIS_SESSION));
  // Another user takes the seat (this session leaves the console), comes back, and the session
  // is asked to lock; the other session's own notices are not this window's.
  ASSERT_TRUE(logind_.AddSession("5", 1001, "bob", true));
  ASSERT_TRUE(logind_.Activate("4"));
  ASSERT_TRUE(logind_.LockSignal("4"));
  std::vector<std::pair<win::WPARAM, win::LPARAM>> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The signals arrive over the bus in their own time, so the queue is polled until three notices
  // are in or 5 seconds have passed.
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    win::MSG msg;
    if (win::PeekMessage(&msg, hwnd, win::WM_WTSSESSION_CHANGE, win::WM_WTSSESSION_CHANGE, win::PM_REMOVE)) {
      got.emplace_back(msg.wParam, msg.lParam);
    } else {
      usleep(10000);
    }
  }
  EXPECT_TRUE(win::WTSUnRegisterSessionNotification(hwnd));
  win::DestroyWindow(hwnd);
  // Session 5 taking the seat gives the disconnect, Activate the connect and LockSignal the lock,
  // with 4 as the session in all three. The order counts, and the lock notice comes without a
  // locked hint being set.
  const std::vector<std::pair<win::WPARAM, win::LPARAM>> want = {
      {win::WTS_CONSOLE_DISCONNECT, 4}, {win::WTS_CONSOLE_CONNECT, 4}, {win::WTS_SESSION_LOCK, 4}};
  EXPECT_EQ(got, want);
}

TEST(LogindBus, ARootOfItsOwnSpeaksOnlyToABusItNames) {
  // A bus address in the environment would allow the bus and void the checks below, so its absence
  // is a precondition.
  ASSERT_EQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
  EXPECT_FALSE(win::logind::BusAllowed());
  EXPECT_FALSE(win::SessionsFromLogind());
  EXPECT_EQ(win::WTSGetActiveConsoleSessionId(), win::kDefaultSession);
}

TEST(LogindBus, SessionNumbersOfLogindsIds) {
  struct Case {
    const char* id;
    bool ok;
    win::DWORD number;
  };
  // Plain numbers must stay below 1073741824, which is 0x40000000, where the numbers for c ids
  // begin; this keeps the mapping reversible by SessionIdOf.
  for (const Case& c : {Case{"2", true, 2}, Case{"c1", true, 0x40000001}, Case{"c", false, 0},
                        Case{"x3", false, 0}, Case{"1073741824", false, 0}, Case{"-1", false, 0}}) {
    win::DWORD n = 0;
    EXPECT_EQ(win::logind::SessionNumber(c.id, n), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(n, c.number) << c.id;
      EXPECT_EQ(win::logind::SessionIdOf(n), c.id);
    }
  }
}

}  // namespace
