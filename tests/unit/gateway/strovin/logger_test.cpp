// Log lines, the rotation boundary and the logger's sinks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "gateway/cmd/strovin/Logger.h"
#include "strovin_test_support.h"

namespace {

using namespace strovintest;

// Covers a log line from its formatting to what lands on disk. FormatLogLine and RotateLog are
// called directly on tables of cases, while the later tests drive a Logger through OpenFile and
// Log, then read back the file or the collected text. The dated test pins the local time through a
// testing hook and clears it again before it returns.
TEST(Logger, LineFormat) {
  struct Case {
    win::LocalTime t;
    const char* message;
    const char* line;
  } cases[] = {
      {{2026, 1, 2, 3, 4, 5}, "hola", "2026/01/02 03:04:05 hola\n"},
      {{999, 12, 31, 23, 59, 60}, "ya\n", "0999/12/31 23:59:60 ya\n"},
      {{2026, 10, 9, 0, 0, 0}, "", "2026/10/09 00:00:00 \n"},
      {{2026, 10, 9, 0, 0, 0}, "a\nb", "2026/10/09 00:00:00 a\nb\n"},
  };
  // A line break is added just where the message lacks one at its end: "ya\n" in year 999 gives
  // "0999/12/31 23:59:60 ya\n", with the year padded to four digits and second 60 kept.
  for (const auto& c : cases) EXPECT_EQ(strovin::FormatLogLine(c.t, c.message), c.line);
}

TEST(Logger, RotatesOnlyAboveTheLimit) {
  TempTree tree;
  const fs::path log = tree.Bin() / "strovin.log";
  const fs::path old = tree.Bin() / "strovin.log.1";
  struct Case {
    std::uint64_t size;
    bool rotated;
  } cases[] = {{0, false}, {strovin::kLogLimit - 1, false}, {strovin::kLogLimit, false}, {strovin::kLogLimit + 1, true}};
  for (const auto& c : cases) {
    // Both files are rewritten each round, because a rotation moves the log over the old one; 5 is
    // the length of "older".
    WriteFile(old, "older");
    WriteFile(log, std::string(c.size, 'x'));
    strovin::RotateLog(log, strovin::kLogLimit);
    EXPECT_EQ(fs::exists(log), !c.rotated) << c.size;
    EXPECT_EQ(fs::file_size(old), c.rotated ? c.size : 5u) << c.size;
  }
  fs::remove(log);
  strovin::RotateLog(log, strovin::kLogLimit);  // a missing log is no error
  EXPECT_TRUE(fs::exists(old));
  EXPECT_EQ(strovin::kLogLimit, 2097152u);
}

TEST(Logger, AppendsDatedLinesToTheFile) {
  TempTree tree;
  const fs::path path = tree.Bin() / "strovin.log";
  WriteFile(path, "antes\n");
  const win::LocalTime t{2026, 12, 15, 10, 23, 49};
  win::SetLocalTimeForTesting(&t);
  {
    // The inner scope destroys the logger before the file is read back.
    strovin::Logger log;
    ASSERT_TRUE(log.OpenFile(path));
    log.Log("uno");
    log.Log("dos\n");
  }
  win::SetLocalTimeForTesting(nullptr);
  EXPECT_EQ(ReadFile(path), "antes\n2026/12/15 10:23:49 uno\n2026/12/15 10:23:49 dos\n");
  strovin::Logger log;
  EXPECT_FALSE(log.OpenFile(tree.Bin() / "missing" / "strovin.log"));
  log.Log("sin archivo");  // the error stream only
}

// Its lines are this account's: a new log (whatever the umask) and an own older one that others could
// read are the owner's alone.
TEST(Logger, TheFileIsItsOwnersAlone) {
  TempTree tree;
  const fs::path fresh = tree.Bin() / "nuevo.log", older = tree.Bin() / "strovin.log";
  WriteFile(older, "antes\n");
  fs::permissions(older, fs::perms(0666));
  // With a zero umask no permission bits are masked off, so the owner-only mode has to come from
  // the logger itself.
  const mode_t mask = ::umask(0);
  for (const fs::path& path : {fresh, older}) {
    strovin::Logger log;
    EXPECT_TRUE(log.OpenFile(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << path;
  }
  ::umask(mask);
  EXPECT_EQ(ReadFile(older), "antes\n");
}

TEST(Logger, CollectsUndatedLinesInMemory) {
  strovin::Logger log(false, false);
  log.Log("primera");
  log.Log("segunda\n");
  EXPECT_EQ(log.Collected(), "primera\nsegunda\n");
}

}  // namespace
