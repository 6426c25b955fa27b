// The registry shared between processes: what one writes another reads, concurrent writers lose nothing,
// and a writer killed in the middle of a write leaves the old value or the new one, never a broken key.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/win/sys/SysTestSupport.h"
#include "win/sys/RegKey.h"

namespace {

using namespace win;
using systest::Helper;
using systest::TempRoot;

TEST(RegistryCrossProcessTest, ValuesPersistAcrossProcesses) {
  TempRoot root;
  Helper writer({"reg-set", "HKCU", "Software\\Orvane\\Gate", "AppPath", "/opt/halvek/Strovin"});
  ASSERT_EQ(writer.StartResult(), 0u);
  ASSERT_EQ(writer.ExitCode(), 0);

  RegKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "SOFTWARE\\Orvane\\Gate", KEY_ALL_ACCESS), 0);
  std::string text;
  ASSERT_EQ(key.QueryString("apppath", text), 0);
  EXPECT_EQ(text, "/opt/halvek/Strovin");
  ASSERT_EQ(key.SetString("Version", "0.4.0"), 0);

  Helper reader({"reg-get", "HKCU", "Software\\Orvane\\Gate", "Version"});
  EXPECT_EQ(reader.ReadLine(), "0.4.0");
  EXPECT_EQ(reader.ExitCode(), 0);
  Helper missing({"reg-get", "HKCU", "Software\\Orvane\\Gate", "Nothing"});
  EXPECT_EQ(missing.ExitCode(), static_cast<int>(ERROR_FILE_NOT_FOUND));
}

TEST(RegistryCrossProcessTest, ConcurrentWritersLoseNothing) {
  TempRoot root;
  constexpr int kEach = 150;
  {
    Helper first({"reg-loop", "Software\\Orvane", "p", std::to_string(kEach)});
    Helper second({"reg-loop", "Software\\Orvane", "q", std::to_string(kEach)});
    // This process writes the same key meanwhile, too.
    RegKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(key.SetDword("r" + std::to_string(i), static_cast<DWORD>(i)), 0);
    EXPECT_EQ(first.ExitCode(), 0);
    EXPECT_EQ(second.ExitCode(), 0);
  }
  RegKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
  for (const char* prefix : {"p", "q"}) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = prefix + std::to_string(i);
      std::string text;
      ASSERT_EQ(key.QueryString(name, text), 0) << name;
      EXPECT_EQ(text, name + "-data");
    }
  }
  for (int i = 0; i < kEach; ++i) {
    DWORD value = 0;
    ASSERT_EQ(key.QueryDword("r" + std::to_string(i), value), 0);
    EXPECT_EQ(value, static_cast<DWORD>(i));
  }
}

TEST(RegistryCrossProcessTest, KillDuringWriteKeepsOldOrNewValue) {
  TempRoot root;
  const std::string a(64 * 1024, 'A'), b(64 * 1024, 'B');
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
  ASSERT_EQ(key.SetString("Other", "keep me"), 0);
  ASSERT_EQ(key.SetString("Flip", a), 0);
  // Kill the writer at a few different points of its loop.
  for (int delayMs : {0, 3, 11, 29}) {
    SCOPED_TRACE(delayMs);
    Helper writer({"reg-flip", "Software\\Orvane", "Flip"});
    ASSERT_EQ(writer.ReadLine(), "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ASSERT_EQ(writer.Proc().Terminate(9), 0u);
    ASSERT_EQ(writer.Proc().Wait(10000), WAIT_OBJECT_0);

    std::string text;
    ASSERT_EQ(key.QueryString("Flip", text), 0);  // the lock died with the writer
    EXPECT_TRUE(text == a || text == b) << "size " << text.size();
    ASSERT_EQ(key.QueryString("Other", text), 0);
    EXPECT_EQ(text, "keep me");
    ASSERT_EQ(key.SetString("After", "written"), 0);
  }
}

}  // namespace
