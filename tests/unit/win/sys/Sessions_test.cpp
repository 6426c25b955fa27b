// The session table: defaults without one, writing and reading it, the sessions of processes, and
// tables that must not be believed.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/unit/win/sys/SysTestSupport.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"

namespace {

using namespace win;
using systest::Helper;
using systest::TempRoot;

std::string TableFile() { return sys::RootPath() + "/sessions/table"; }

TEST(SessionsTest, WithoutATableThereIsOneConsoleSession) {
  TempRoot root;
  SessionTable table;
  EXPECT_EQ(ReadSessionTable(table), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  EXPECT_EQ(CurrentSessionId(), 1u);
  SessionEntry user;
  EXPECT_FALSE(QuerySessionUser(1, user));
  setenv("HALVEK_SESSION", "7", 1);
  EXPECT_EQ(CurrentSessionId(), 7u);
  unsetenv("HALVEK_SESSION");
}

TEST(SessionsTest, TableRoundTripAndProcessSessions) {
  TempRoot root;
  SessionTable table;
  table.console = 2;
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
  EXPECT_TRUE(std::filesystem::is_directory(SessionFolderPath(3)));

  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
  SessionEntry user;
  ASSERT_TRUE(QuerySessionUser(2, user));
  EXPECT_EQ(user.user, "alice");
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
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFFE, &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  table.console = kNoConsoleSession;
  ASSERT_EQ(WriteSessionTable(table), 0u);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession);
  EXPECT_EQ(CurrentSessionId(), kDefaultSession);
}

TEST(SessionsTest, BadTablesAreRefused) {
  TempRoot root;
  SessionTable bad;
  bad.sessions = {{1, false, 0, ""}, {1, false, 0, ""}};
  EXPECT_EQ(WriteSessionTable(bad), ERROR_INVALID_PARAMETER);
  bad.sessions = {{1, true, 1000, "a b"}};
  EXPECT_EQ(WriteSessionTable(bad), ERROR_INVALID_PARAMETER);
  for (const char* display : {"0", ":", ":0.", ":a", "a b:0", "x/y:0", ":0:1"}) {
    bad.sessions = {{1, true, 1000, "alice", display}};
    EXPECT_EQ(WriteSessionTable(bad), ERROR_INVALID_PARAMETER) << display;
  }

  ASSERT_EQ(WriteSessionTable(SessionTable{1, {{1, false, 0, ""}}}), 0u);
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
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession);
  }
  std::ofstream(TableFile(), std::ios::trunc) << std::string(70000, '#');
  SessionTable table;
  EXPECT_EQ(ReadSessionTable(table), ERROR_REGISTRY_CORRUPT);
}

TEST(SessionsTest, TableOfAnotherAccountIsNotBelieved) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to give the file to another uid";
  TempRoot root;
  ASSERT_EQ(WriteSessionTable(SessionTable{4, {{4, true, 0, "root"}}}), 0u);
  ASSERT_EQ(chown(TableFile().c_str(), systest::kNobody, systest::kNobody), 0);
  SessionTable table;
  EXPECT_EQ(ReadSessionTable(table), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession);
}

}  // namespace
