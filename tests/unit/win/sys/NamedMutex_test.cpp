// Named mutexes: created / already exists / gone with the last handle, per-session and global names,
// ownership, release when the holding process is killed, and another account's mutex.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/unit/win/sys/SysTestSupport.h"
#include "win/sys/NamedMutex.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"

namespace {

using namespace win;
using systest::Helper;
using systest::TempRoot;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HALVEK_SESSION", "1", 1); }
  void TearDown() override { unsetenv("HALVEK_SESSION"); }
  TempRoot root_;
};

TEST_F(NamedMutexTest, ExistsWhileAnyHandleIsOpen) {
  auto first = CreateMutex(true, "Orvane_Win32_Instance_Mutex");
  ASSERT_TRUE(first);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto second = CreateMutex(true, "Orvane_Win32_Instance_Mutex");
  ASSERT_TRUE(second);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto opened = OpenMutex(SYNCHRONIZE, "Orvane_Win32_Instance_Mutex");
  EXPECT_TRUE(opened);
  // Names are case-sensitive.
  auto other = CreateMutex(false, "orvane_win32_instance_mutex");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  first.reset();
  second.reset();
  EXPECT_TRUE(OpenMutex(SYNCHRONIZE, "Orvane_Win32_Instance_Mutex"));  // `opened` keeps it
  opened.reset();
  EXPECT_FALSE(OpenMutex(SYNCHRONIZE, "Orvane_Win32_Instance_Mutex"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  auto again = CreateMutex(false, "Orvane_Win32_Instance_Mutex");
  ASSERT_TRUE(again);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST_F(NamedMutexTest, BadNames) {
  for (const char* name : {"Global\\", "Local\\", "a\\b", "Global\\a\\b", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CreateMutex(false, name));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_FALSE(CreateMutex(false, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CreateMutex(false, std::string(261, 'm').c_str()));
  EXPECT_TRUE(CreateMutex(false, std::string(260, 'm').c_str()));
}

TEST_F(NamedMutexTest, SessionsHaveTheirOwnNamespaceAndShareTheGlobalOne) {
  Helper local({"mutex-hold", "StrovinInstance"}, 2);
  ASSERT_EQ(local.ReadLine(), "created");
  Helper global({"mutex-hold", "Global\\HalvekUpdate"}, 2);
  ASSERT_EQ(global.ReadLine(), "created");

  // Session 1: another namespace for bare and Local names, the same for Global ones.
  auto mine = CreateMutex(false, "StrovinInstance");
  ASSERT_TRUE(mine);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto shared = CreateMutex(false, "Global\\HalvekUpdate");
  ASSERT_TRUE(shared);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  setenv("HALVEK_SESSION", "2", 1);
  auto theirs = CreateMutex(false, "Local\\StrovinInstance");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // In session 0 the local namespace is the global one.
  setenv("HALVEK_SESSION", "0", 1);
  EXPECT_TRUE(OpenMutex(SYNCHRONIZE, "HalvekUpdate"));
}

TEST_F(NamedMutexTest, KilledHolderReleasesIt) {
  Helper holder({"mutex-hold", "StrovinInstance"}, 1);
  ASSERT_EQ(holder.ReadLine(), "created");
  {
    auto probe = CreateMutex(false, "StrovinInstance");
    ASSERT_TRUE(probe);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  }
  auto waiter = OpenMutex(SYNCHRONIZE, "StrovinInstance");
  ASSERT_TRUE(waiter);
  EXPECT_EQ(waiter->Wait(0), WAIT_TIMEOUT);  // the holder took ownership when it created it
  waiter.reset();

  ASSERT_EQ(holder.Proc().Terminate(9), 0u);
  ASSERT_EQ(holder.Proc().Wait(10000), WAIT_OBJECT_0);
  EXPECT_FALSE(OpenMutex(SYNCHRONIZE, "StrovinInstance"));  // its lock file remains, but nobody holds it
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  auto mine = CreateMutex(true, "StrovinInstance");
  ASSERT_TRUE(mine);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST_F(NamedMutexTest, OwnershipIsRecursivePerHandle) {
  auto owner = CreateMutex(true, "Owned");
  ASSERT_TRUE(owner);
  auto other = OpenMutex(SYNCHRONIZE, "Owned");
  ASSERT_TRUE(other);
  EXPECT_EQ(WaitForSingleObject(*other, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(*other, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(*owner, 0), WAIT_OBJECT_0);  // owned twice now
  EXPECT_TRUE(ReleaseMutex(owner.get()));
  EXPECT_EQ(WaitForSingleObject(*other, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(owner.get()));
  EXPECT_FALSE(ReleaseMutex(owner.get()));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_EQ(WaitForSingleObject(*other, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(*owner, 0), WAIT_TIMEOUT);
  // Ownership of a closed handle goes with it.
  other.reset();
  EXPECT_EQ(WaitForSingleObject(*owner, 0), WAIT_OBJECT_0);
}

TEST_F(NamedMutexTest, AnotherAccountsMutexIsAccessDenied) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to drop to another uid";
  auto mine = CreateMutex(false, "Global\\StrovinService");
  ASSERT_TRUE(mine);
  const int child = systest::InChild(
      [] {
        if (OpenMutex(SYNCHRONIZE, "Global\\StrovinService") || GetLastError() != ERROR_ACCESS_DENIED) return 1;
        if (CreateMutex(false, "Global\\StrovinService") || GetLastError() != ERROR_ACCESS_DENIED) return 2;
        // Its own names still work in the shared folders.
        auto own = CreateMutex(false, "Global\\Nobody");
        return own && GetLastError() == ERROR_SUCCESS ? 0 : 3;
      },
      true);
  EXPECT_EQ(child, 0);
}

// Root's mutex in a session with a user (the service's copy there) is one the user's own processes
// find held, and take once root's holder is gone, also after a kill that left its file behind.
TEST_F(NamedMutexTest, RootsMutexInAUsersSessionIsTheUsers) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to act as two accounts";
  ASSERT_EQ(WriteSessionTable(SessionTable{1, {{1, true, systest::kNobody, "nobody"}}}), 0u);
  auto asUser = [] {
    auto m = CreateMutex(true, "Orvane_Win32_Instance_Mutex");
    if (!m) return 1;
    return GetLastError() == ERROR_ALREADY_EXISTS ? 2 : 0;
  };
  {
    auto held = CreateMutex(true, "Orvane_Win32_Instance_Mutex");
    ASSERT_TRUE(held);
    EXPECT_EQ(systest::InChild(asUser, true), 2);  // held: not a second first instance
  }
  // A holder killed: its file stays, and still the user's process is first.
  EXPECT_EQ(systest::InChild([] {
              auto m = CreateMutex(true, "Orvane_Win32_Instance_Mutex");
              _exit(m ? 0 : 1);
              return 1;
            }),
            0);
  EXPECT_EQ(systest::InChild(asUser, true), 0);
}

}  // namespace
