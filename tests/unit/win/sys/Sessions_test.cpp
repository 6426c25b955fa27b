// The session table: defaults without one, writing and reading it, the sessions of processes, and
// tables that must not be believed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"
#include "tests/unit/win/sys/SysTestSupport.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"

namespace {

using namespace win;
using systest::Helper;
using systest::TempRoot;

// Lets tests get at the table behind WriteSessionTable's back, to put raw text in it or change its
// owner and then see what the readers make of it. The path is worked out on each call, since each
// test has a root of its own.
std::string TableFile() { return sys::RootPath() + "/sessions/table"; }

TEST(SessionsTest, WithoutATableThereIsOneConsoleSession) {
  TempRoot root;
  SessionTable table;
  EXPECT_EQ(ReadSessionTable(table), ERROR_FILE_NOT_FOUND);
  // A missing table is a normal state and gives console session 1, unlike a damaged one, which
  // gives no console session at all.
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  EXPECT_EQ(CurrentSessionId(), 1u);
  SessionEntry user;
  EXPECT_FALSE(QuerySessionUser(1, user));
  // The variable places this process in a session of its own, ahead of the console default.
  setenv("HALVEK_SESSION", "7", 1);
  EXPECT_EQ(CurrentSessionId(), 7u);
  unsetenv("HALVEK_SESSION");
}

TEST(SessionsTest, TableRoundTripAndProcessSessions) {
  TempRoot root;
  SessionTable table;
  table.console = 2;
  // Three shapes of entry: a display without a user, a user with a display, and a user without
  // one, which must read back as an empty display.
  table.sessions = {{1, false, 0, "", ":5"}, {2, true, 1000, "alice", ":0"}, {3, true, 1001, "bob.smith"}};
  ASSERT_EQ(WriteSessionTable(table), 0u);
  SessionTable back;
  ASSERT_EQ(ReadSessionTable(back), 0u);
  EXPECT_EQ(back.console, 2u);
  ASSERT_EQ(back.sessions.size(), 3u);
  EXPECT_FALSE(back.sessions[0].hasUser);
  EXPECT_EQ(back.sessions[2].uid, 1001u);
  EXPECT_EQ(back.sessions[2].user, "bob.smith");
  EXPECT_EQ(back.sessions[0].display, ":5");
  EXPECT_EQ(back.sessions[1].display, ":0");
  EXPECT_EQ(back.sessions[2].display, "");
  // Writing the table also leaves a folder for the session.
  EXPECT_TRUE(std::filesystem::is_directory(SessionFolderPath(3)));

  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
  SessionEntry user;
  ASSERT_TRUE(QuerySessionUser(2, user));
  EXPECT_EQ(user.user, "alice");
  // Session 1 is listed but has no user, session 9 is not listed; both fail alike.
  EXPECT_FALSE(QuerySessionUser(1, user));
  EXPECT_FALSE(QuerySessionUser(9, user));

  // A process without a session of its own is in the console session.
  Helper plain({"sleep", "60000"});
  Helper placed({"sleep", "60000"}, 3);
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(plain.Proc().Id(), &session));
  EXPECT_EQ(session, 2u);
  ASSERT_TRUE(ProcessIdToSessionId(placed.Proc().Id(), &session));
  EXPECT_EQ(session, 3u);
  // Far above the highest pid Linux hands out, so no process can have it.
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFFE, &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  table.console = kNoConsoleSession;
  ASSERT_EQ(WriteSessionTable(table), 0u);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession);
  // The marker for "no console" is not passed on as a session number; the process falls back to
  // the default session.
  EXPECT_EQ(CurrentSessionId(), kDefaultSession);
}

TEST(SessionsTest, BadTablesAreRefused) {
  TempRoot root;
  SessionTable bad;
  // A session number may appear only once, and a user name may hold no blank, because blanks
  // separate the fields of a line.
  bad.sessions = {{1, false, 0, ""}, {1, false, 0, ""}};
  EXPECT_EQ(WriteSessionTable(bad), ERROR_INVALID_PARAMETER);
  bad.sessions = {{1, true, 1000, "a b"}};
  EXPECT_EQ(WriteSessionTable(bad), ERROR_INVALID_PARAMETER);
  // In turn: no colon, no number, a dot with nothing after it, a letter for the number, a blank
  // and a slash before the colon, and a second colon.
  for (const char* display : {"0", ":", ":0.", ":a", "a b:0", "x/y:0", ":0:1"}) {
    bad.sessions = {{1, true, 1000, "alice", display}};
    EXPECT_EQ(WriteSessionTable(bad), ERROR_INVALID_PARAMETER) << display;
  }

  // A valid table first, because this makes the sessions folder; the ofstream below creates a file
  // but not its folder.
  ASSERT_EQ(WriteSessionTable(SessionTable{1, {{1, false, 0, ""}}}), 0u);
  // A good line reads "session", number, uid, name and an optional display, with "- -" where there
  // is no user. 99999999999 does not fit the 32-bit session number.
  const char* texts[] = {
      "",                                     // no console line
      "console 1\nconsole 2\n",              // two
      "console x\n",
      "console 1\nsession 1 1000\n",
      "console 1\nsession 1 1000 alice extra\n",
      "console 1\nsession 1 1000 alice :0 extra\n",
      "console 1\nsession 1 - - :x\n",
      "console 1\nsession 1 - -\nsession 1 - -\n",
      "console 1\nsession 99999999999 - -\n",
      "console 1\nsession 2 1000 al/ice\n",
      "console 1\nwhatever\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::ofstream(TableFile(), std::ios::trunc) << text;
    SessionTable table;
    EXPECT_EQ(ReadSessionTable(table), ERROR_REGISTRY_CORRUPT);
    // Damage must not look like a missing table, or the console would quietly become session 1.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession);
  }
  // A single unbroken line of 70000 bytes ends in the same error as the short texts.
  std::ofstream(TableFile(), std::ios::trunc) << std::string(70000, '#');
  SessionTable table;
  EXPECT_EQ(ReadSessionTable(table), ERROR_REGISTRY_CORRUPT);
}

TEST(SessionsTest, TableOfAnotherAccountIsNotBelieved) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to give the file to another uid";
  TempRoot root;
  // The content is valid and stays so; only the owner changes, so the refusal rests on that alone.
  ASSERT_EQ(WriteSessionTable(SessionTable{4, {{4, true, 0, "root"}}}), 0u);
  ASSERT_EQ(chown(TableFile().c_str(), systest::kNobody, systest::kNobody), 0);
  SessionTable table;
  EXPECT_EQ(ReadSessionTable(table), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession);
}

// A session folder the session's user made first (its own Orvane ran before the service's copy):
// root takes it over, another account is refused it, and what the user made there stays.
TEST(SessionsTest, RootTakesOverASessionFolderAUserMadeFirst) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to act as two accounts";
  TempRoot root;
  ASSERT_EQ(sys::EnsureSharedFolder(root.Path() + "/sessions"), 0u);  // as root makes it in the system folder
  std::string folder;
  EXPECT_EQ(systest::InChild(
                [] {
                  std::string path;
                  if (EnsureSessionFolder(7, path) != 0) return 1;
                  std::ofstream(path + "/mine") << "x";
                  return 0;
                },
                true),
            0);
  EXPECT_EQ(systest::InChild(
                [] {
                  // The group goes first, since after setuid the process may no longer change it.
                  // The uid differs from the one that made the folder, and 9 marks a failed switch
                  // of account, apart from a wrong answer.
                  if (setgid(systest::kNobody - 1) != 0 || setuid(systest::kNobody - 1) != 0) return 9;
                  std::string path;
                  return EnsureSessionFolder(7, path) == ERROR_ACCESS_DENIED ? 0 : 1;
                }),
            0);
  ASSERT_EQ(EnsureSessionFolder(7, folder), 0u);
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // Everyone may create entries, but the sticky bit keeps users from removing each other's. The
  // mask strips the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(lstat((folder + "/mine").c_str(), &st), 0);
  // Only the folder changes hands; the file inside keeps its owner.
  EXPECT_EQ(st.st_uid, systest::kNobody);
}

// Neither logind nor a table: the lock goes to loginctl, then to xdg-screensaver, the first that
// acts (exit 0) wins; when none acts (or none is there) the answer is a failure and no flag is kept.
TEST(SessionsTest, WithoutLogindOrATableLockingAsksLoginctlThenXdgScreenSaver) {
  TempRoot root;
  testsupport::ScopedEnv env;
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", nullptr);
  const std::string bin = root.Path() + "/bin", record = root.Path() + "/record";
  std::filesystem::create_directory(bin);
  // PATH holds nothing but this folder, so the machine's own loginctl cannot be reached. The
  // scripts need nothing from it: /bin/sh is absolute and echo is built in.
  env.Set("PATH", bin.c_str());
  // exit: the program's exit code; -1: not installed.
  const auto install = [&](const std::string& name, int exit) {
    std::filesystem::remove(bin + "/" + name);
    if (exit < 0) return;
    std::ofstream(bin + "/" + name) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << record << "'\nexit " << exit
                                    << "\n";
    // A file made by ofstream is not executable. The temporary stream is closed by now, so the
    // script is complete before it can run.
    std::filesystem::permissions(bin + "/" + name, std::filesystem::perms::owner_all);
  };
  // Hands over the calls recorded so far and removes the file, so each case starts empty. When no
  // program ran there is no file, and the list is empty.
  const auto calls = [&] {
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(record);
    return lines;
  };
  struct Case {
    const char* what;
    int loginctl, xdgScreenSaver;
    DWORD rc;
    std::vector<std::string> calls;
  };
  // With codes 0 and 0 only loginctl is called, as it already acted; with 1 and 4 both are tried
  // in order and the result is ERROR_NOT_SUPPORTED.
  const Case cases[] = {
      {"loginctl locks", 0, 0, ERROR_SUCCESS, {"loginctl lock-session"}},
      {"loginctl cannot, the desktop's locker does", 1, 0, ERROR_SUCCESS,
       {"loginctl lock-session", "xdg-screensaver lock"}},
      {"only the desktop's locker is there", -1, 0, ERROR_SUCCESS, {"xdg-screensaver lock"}},
      {"neither acts", 1, 4, ERROR_NOT_SUPPORTED, {"loginctl lock-session", "xdg-screensaver lock"}},
      {"neither is there", -1, -1, ERROR_NOT_SUPPORTED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install("loginctl", c.loginctl);
    install("xdg-screensaver", c.xdgScreenSaver);
    EXPECT_EQ(SetSessionLocked(1, true), c.rc);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_FALSE(std::filesystem::exists(SessionFolderPath(1) + "/locked")) << "no flag stands for the lock";
    // Holds even after a successful lock: the lock is the desktop's, and no state of it is kept
    // here.
    EXPECT_FALSE(IsSessionLocked(1));
  }
  // Unlocking is loginctl's alone; xdg-screensaver has no way to.
  install("loginctl", 0);
  EXPECT_EQ(SetSessionLocked(1, false), ERROR_SUCCESS);
  EXPECT_EQ(calls(), std::vector<std::string>{"loginctl unlock-session"});
  install("loginctl", 1);
  EXPECT_EQ(SetSessionLocked(1, false), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(calls(), std::vector<std::string>{"loginctl unlock-session"});
}

}  // namespace
