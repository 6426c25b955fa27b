// Desktop handles per thread, and the session lock file that decides the input desktop.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/win/sys/SysTestSupport.h"
#include "win/core/LastError.h"
#include "win/sys/Desktops.h"
#include "win/sys/Sessions.h"

namespace {

using namespace win;
using systest::TempRoot;

// Drives desktop handles and the session lock against a temporary root, telling desktops apart by
// the name read back from a handle. The first test takes one thread through opening, setting and
// closing the logon desktop, where the order matters because a desktop the thread is using cannot
// be closed. The second plants a `locked` entry in the session's folder under different owners and
// expects IsSessionLocked and OpenInputDesktop to agree about it. Both need root and are skipped
// without it.
std::string NameOf(HDESK desktop) {
  char name[32] = {};
  DWORD needed = 0;
  return GetUserObjectInformation(desktop, UOI_NAME, name, sizeof name, &needed) ? name : "<none>";
}

DWORD ThreadId() { return static_cast<DWORD>(gettid()); }

TEST(DesktopsTest, HandlesNamesAndTheThreadsDesktop) {
  if (!systest::IsRoot()) GTEST_SKIP() << "only root may open the logon desktop";
  TempRoot root;
  HDESK first = GetThreadDesktop(ThreadId());
  EXPECT_EQ(NameOf(first), "Default");
  EXPECT_EQ(GetThreadDesktop(ThreadId()), first);
  EXPECT_EQ(GetThreadDesktop(ThreadId() + 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HDESK logon = OpenDesktop("WINLOGON", 0, FALSE, GENERIC_ALL_DESKTOP);
  ASSERT_NE(logon, nullptr);
  EXPECT_EQ(NameOf(logon), "Winlogon");
  char small[4];
  DWORD needed = 0;
  EXPECT_FALSE(GetUserObjectInformation(logon, UOI_NAME, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), 122u);
  // Eight letters of Winlogon and the closing null make 9; the size is reported even though the
  // 4-byte buffer made the call fail.
  EXPECT_EQ(needed, 9u);

  ASSERT_TRUE(SetThreadDesktop(logon));
  EXPECT_EQ(GetThreadDesktop(ThreadId()), logon);
  EXPECT_FALSE(CloseDesktop(logon));  // this thread's desktop
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  std::string other;
  std::thread([&] { other = NameOf(GetThreadDesktop(ThreadId())); }).join();
  EXPECT_EQ(other, "Default");
  // The thread has to leave the logon desktop first, or the close below would fail with ERROR_BUSY
  // again.
  ASSERT_TRUE(SetThreadDesktop(first));
  EXPECT_TRUE(CloseDesktop(logon));
  EXPECT_FALSE(CloseDesktop(logon));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetThreadDesktop(logon));
  EXPECT_EQ(GetThreadDesktop(ThreadId()), first);
  EXPECT_TRUE(CloseDesktop(first));  // the first desktop needs no closing and stays
  EXPECT_EQ(NameOf(first), "Default");

  struct Bad {
    const char* name;
    DWORD error;
  };
  for (const Bad b : {Bad{nullptr, ERROR_INVALID_PARAMETER}, Bad{"", ERROR_INVALID_PARAMETER},
                      Bad{"Screen-saver", ERROR_FILE_NOT_FOUND}}) {
    SCOPED_TRACE(b.name ? b.name : "null");
    EXPECT_EQ(OpenDesktop(b.name, 0, FALSE, GENERIC_ALL_DESKTOP), nullptr);
    EXPECT_EQ(GetLastError(), b.error);
  }
}

TEST(DesktopsTest, TheLockFileCountsOnlyFromRootTheSessionUserOrTheCaller) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to give the lock file other owners";
  TempRoot root;
  SessionTable table;
  table.console = 1;
  table.sessions = {{1, true, 1234, "someone"}};
  ASSERT_EQ(WriteSessionTable(table), 0u);
  const std::string lockPath = SessionFolderPath(1) + "/locked";

  struct Case {
    const char* what;
    bool folder;       // a folder in the file's place
    std::uint32_t owner;
    bool locked;
  };
  const Case cases[] = {
      {"root's", false, 0, true},
      {"the session user's", false, 1234, true},
      {"another account's", false, 4321, false},
      {"a folder", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before leaves its file here, and create_directory cannot put a folder in a file's
    // place.
    std::filesystem::remove_all(lockPath);
    if (c.folder) {
      std::filesystem::create_directory(lockPath);
    } else {
      std::ofstream(lockPath) << "locked\n";
    }
    // Asserted, so an entry that was never created ends the test instead of passing as an unlocked
    // case.
    ASSERT_EQ(chown(lockPath.c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(IsSessionLocked(1), c.locked);
    HDESK input = OpenInputDesktop(0, FALSE, GENERIC_ALL_DESKTOP);
    EXPECT_EQ(NameOf(input), c.locked ? "Winlogon" : "Default");
    CloseDesktop(input);
  }
  std::filesystem::remove_all(lockPath);

  // Locking replaces a file that is not believed; unlocking removes it.
  std::ofstream(lockPath) << "x";
  // Account 4321 is neither root nor the session's 1234, so this file alone leaves session 1
  // unlocked and the lock seen below must come from LockWorkStation.
  ASSERT_EQ(chown(lockPath.c_str(), 4321, 4321), 0);
  ASSERT_TRUE(LockWorkStation());
  EXPECT_TRUE(IsSessionLocked(1));
  EXPECT_FALSE(IsSessionLocked(2));
  ASSERT_EQ(SetSessionLocked(1, false), 0u);
  EXPECT_FALSE(IsSessionLocked(1));
  EXPECT_FALSE(std::filesystem::exists(lockPath));
  // Unlocking a session that has no lock file counts as success.
  EXPECT_EQ(SetSessionLocked(1, false), 0u);
}

}  // namespace
