// Tests of the process-wide log: line format, levels, error suffix, header blocks, the debugger
// fallback and writers racing a reopen.
#include "morvex/vncLog.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "win/core/DebugOutput.h"
#include "win/core/LastError.h"
#include "win/core/LocalTime.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fields run year, month, day, hour, minute, second. kStamp below is the same instant as the log
// prints it, so the two must change together; the year does not appear in the stamp.
constexpr win::LocalTime kFixedTime{2024, 3, 5, 7, 8, 9};
constexpr char kStamp[] = "Mar 05 07:08:09";

// Binary mode keeps the CR of each CRLF so that line ends can be compared exactly. A file that
// cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the source locations of the log's own lines and the build time, which vary by build.
std::string Normalize(const std::string& text) {
  // The class without parentheses keeps a match inside one pair of them, so earlier text in the
  // line survives.
  static const std::regex location(R"( \([^()]*morvex/vncLog\.cpp, [0-9]+\))");
  // The day may be padded with a space, as the compiler's date macro does for days below 10.
  static const std::regex buildTime(R"(Buildtime=[A-Z][a-z]{2} [ 0-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2})");
  return std::regex_replace(std::regex_replace(text, location, " (LOC)"), buildTime, "Buildtime=BUILD");
}

std::string Line(const std::string& message) { return std::string(kStamp) + ": " + message + "\r\n"; }

// Written in normalized form, so it matches only text that has gone through Normalize.
const std::string kHeader = "\r\n\r\n" + Line("LOGGING STARTED (LOC)") +
                            Line("Version=2.43b, Buildnumber=749, Buildtime=BUILD (LOC)");

// Every test gets a log in its initial state, a fixed clock, a clean last error and its own folder.
class VNCLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "vnclog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Without a fixed clock the expected stamps could not be written down in advance.
    win::SetLocalTimeForTesting(&kFixedTime);
    // A leftover error would be appended to the first line the test prints.
    win::SetLastError(0);
  }
  void TearDown() override {
    win::SetLocalTimeForTesting(nullptr);
    win::SetLastError(0);
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // What the server's log switch does.
  void SwitchOn(const fs::path& path) {
    // The order counts: the level goes up last here, and the tests that use this order expect a
    // header. OpenQuietly raises the level first, and its tests expect none.
    log_.SetLogFile(path.c_str());
    log_.EnableFileOutput();
    log_.SetLogLevel(10);
  }
  // Level 0 is not silence: messages at level 0 or below are still written to the file.
  void SwitchOff() { log_.SetLogLevel(0); }

  // Opens the file without a header, to look at single lines.
  void OpenQuietly(const fs::path& path) {
    log_.SetLogLevel(10);
    log_.SetLogFile(path.c_str());
    log_.EnableFileOutput();
  }

  fs::path dir_;
  // Declared before log_, so it is destroyed after it and outlives the log that writes to it.
  win::DebugOutputCapture debug_;
  VNCLog log_;
};

// One row: the log's level, the message's level and the pending error going in, and the exact
// bytes that must be added to the file.
struct LineCase {
  const char* name;
  int logLevel;
  int messageLevel;
  win::DWORD lastError;
  std::string message;
  std::string expected;  // empty: dropped
};

TEST_F(VNCLogTest, BuildsLinesByTheTable) {
  // The longest message kept. The cut comes before the line end is trimmed: 1022 x's and an LF fit
  // in 1023 bytes and then lose the LF, while 1023 x's and an LF lose it to the cut.
  const std::string x1023(1023, 'x');
  // A message is written when its level is not above the log's, compared as signed numbers: 0 is
  // above -1 and is dropped, where an unsigned comparison would let it through. At most one LF or
  // CRLF is trimmed, and the error suffix follows the trimmed text.
  const LineCase cases[] = {
      {"plain", 10, 9, 0, "hello world", Line("hello world")},
      {"level above is dropped", 0, 9, 5, "detail", ""},
      {"equal level is written", 9, 9, 0, "same", Line("same")},
      {"level -1 written at level 0", 0, -1, 0, "always", Line("always")},
      {"signed comparison drops 0 at -1", -1, 0, 0, "zero", ""},
      {"trailing LF removed", 10, 0, 0, "abc\n", Line("abc")},
      {"trailing CRLF removed once", 10, 0, 0, "abc\r\n", Line("abc")},
      {"lone CR kept", 10, 0, 0, "abc\r", Line("abc\r")},
      {"only the last LF removed", 10, 0, 0, "abc\n\n", Line("abc\n")},
      {"empty message", 10, 0, 0, "", Line("")},
      {"error with text", 10, 0, 5, "open failed", Line("open failed -- Error 5: Access is denied.")},
      {"error after CRLF message", 10, 0, 2, "gone\r\n",
       Line("gone -- Error 2: The system cannot find the file specified.")},
      {"error without text", 10, 0, 12345, "odd", Line("odd -- Error 12345")},
      {"long message cut to 1023", 10, 0, 0, std::string(2000, 'x'), Line(x1023)},
      {"LF past the cut is gone with it", 10, 0, 0, x1023 + "\n", Line(x1023)},
      {"LF at the last kept byte removed", 10, 0, 0, std::string(1022, 'x') + "\n", Line(std::string(1022, 'x'))},
  };
  fs::path path = dir_ / "lines.log";
  OpenQuietly(path);
  // Everything expected so far. The whole file is compared after every row, so a dropped message
  // must add nothing and a written one must be readable while the log still has the file open.
  std::string written;
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    log_.SetLogLevel(c.logLevel);
    win::SetLastError(c.lastError);
    log_.Print(c.messageLevel, "%s", c.message.c_str());
    written += c.expected;
    EXPECT_EQ(ReadFile(path), written);
    // A written line takes the error; a dropped one leaves it.
    EXPECT_EQ(win::GetLastError(), c.expected.empty() ? c.lastError : 0u);
  }
  EXPECT_THAT(debug_.Strings(), IsEmpty());
}

TEST_F(VNCLogTest, FormatsArgumentsAndReportsAnErrorOnlyOnce) {
  fs::path path = dir_ / "args.log";
  OpenQuietly(path);
  win::SetLastError(win::ERROR_ACCESS_DENIED);
  // The width of 5 pads 3.14 with one leading space, and the doubled percent sign gives a single
  // one.
  log_.Print(0, "%d|%s|%c|%5.2f|%%", 42, "txt", 'z', 3.14159);
  log_.Print(0, "next");
  EXPECT_EQ(ReadFile(path), Line("42|txt|z| 3.14|% -- Error 5: Access is denied.") + Line("next"));
}

// The level has to be checked before the arguments are touched.
TEST_F(VNCLogTest, DroppedMessageIsNotFormatted) {
  fs::path path = dir_ / "dropped.log";
  OpenQuietly(path);
  log_.SetLogLevel(0);
  // Formatting this would read through a bad pointer.
  log_.Print(9, "%s", reinterpret_cast<const char*>(1));
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(VNCLogTest, StampUsesEnglishMonthsAndTwoDigitFields) {
  fs::path path = dir_ / "months.log";
  OpenQuietly(path);
  std::string expected;
  for (int month = 1; month <= 12; ++month) {
    // Each field differs by month: month 1 gives Jan 02 22:04:58, whose day and minute need a
    // leading zero, and month 12 gives Dec 24 11:48:47.
    win::LocalTime t{2023, month, month * 2, 23 - month, month * 4, 59 - month};
    win::SetLocalTimeForTesting(&t);
    log_.Print(0, "m");
    std::tm tm{};
    // The C structure counts years from 1900 and months from 0, so 2023 becomes 123 and January 0.
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    char stamp[32];
    ASSERT_EQ(std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm), 15u);
    expected += std::string(stamp) + ": m\r\n";
  }
  EXPECT_EQ(ReadFile(path), expected);
}

TEST_F(VNCLogTest, StampFollowsTheSystemClock) {
  win::SetLocalTimeForTesting(nullptr);
  fs::path path = dir_ / "clock.log";
  OpenQuietly(path);
  bool compared = false;
  // Retried only when the second changes during the call.
  for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
    std::time_t before = std::time(nullptr);
    // An abandoned attempt leaves its line in the file, so the old contents are read again each
    // time and only what follows them is compared.
    std::string start = ReadFile(path);
    log_.Print(0, "now");
    std::time_t after = std::time(nullptr);
    if (before != after) continue;
    std::tm tm{};
    ASSERT_NE(::localtime_r(&before, &tm), nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm);
    EXPECT_EQ(ReadFile(path).substr(start.size()), std::string(stamp) + ": now\r\n");
    compared = true;
  }
  // Fails if all five attempts crossed a second, so the test cannot pass without a comparison.
  EXPECT_TRUE(compared);
}

TEST_F(VNCLogTest, EverySwitchOnAppendsAHeaderToTheSameFile) {
  fs::path path = dir_ / "Orvane_Logfile.log";
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the log opens the file.
  std::ofstream(path) << "old contents\n";

  SwitchOn(path);
  log_.Print(9, "detail");
  SwitchOff();
  log_.Print(9, "dropped while off");
  log_.Print(0, "error while off");
  SwitchOn(path);
  log_.Print(10, "detail again");

  EXPECT_EQ(Normalize(ReadFile(path)), "old contents\n" + kHeader + Line("detail") + Line("error while off") +
                                           kHeader + Line("detail again"));
  EXPECT_THAT(debug_.Strings(), IsEmpty());
}

// The lines are this account's: a new file (whatever the umask) and an own older one that others
// could read are the owner's alone; an older one keeps its contents.
TEST_F(VNCLogTest, TheFileIsItsOwnersAlone) {
  fs::path path = dir_ / "mode.log";
  // With no umask, the mode found below is due to the log alone. The mask belongs to the whole
  // process and is put back right after.
  mode_t old = ::umask(0);
  SwitchOn(path);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path older = dir_ / "older.log";
  std::ofstream(older) << "old contents\n";
  ASSERT_EQ(::chmod(older.c_str(), 0666), 0);
  SwitchOn(older);
  ASSERT_EQ(::stat(older.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Finding the text at position 0 shows that the header was added behind the old contents.
  EXPECT_EQ(ReadFile(older).rfind("old contents\n", 0), 0u);
}

TEST_F(VNCLogTest, UnopenableFileFallsBackToTheDebugger) {
  fs::path folder = dir_ / "missing";
  fs::path path = folder / "Orvane_Logfile.log";
  SwitchOn(path);

  std::vector<std::string> seen = debug_.Strings();
  // Just the error line: no header goes to the debugger when the file cannot be opened.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Normalize(seen[0]), "Orvane: " + Line("Error opening log file " + path.string() +
                                                  " (LOC) -- Error 2: The system cannot find the file specified."));
  EXPECT_NE(seen[0].find("vncLog.cpp, "), std::string::npos);

  debug_.Clear();
  log_.Print(9, "still logged");
  win::SetLastError(win::ERROR_ACCESS_DENIED);
  // WriteLine passes its text on without a stamp or an error suffix, yet still clears the pending
  // error.
  log_.WriteLine("raw\r\n");
  EXPECT_EQ(win::GetLastError(), 0u);
  EXPECT_THAT(debug_.Strings(), ElementsAre("Orvane: " + Line("still logged"), "Orvane: raw\r\n"));
  EXPECT_FALSE(fs::exists(path));

  // Once the file can be opened, lines go there and no longer to the debugger.
  debug_.Clear();
  fs::create_directory(folder);
  // Creating the folder is not enough for this test: the log is switched off and on again so that
  // it is given the path anew.
  SwitchOff();
  SwitchOn(path);
  log_.Print(9, "in the file");
  EXPECT_THAT(debug_.Strings(), IsEmpty());
  EXPECT_EQ(Normalize(ReadFile(path)), kHeader + Line("in the file"));
}

TEST_F(VNCLogTest, NoPathFallsBackToTheDebugger) {
  log_.EnableFileOutput();
  // No error is pending and no path was set, so the line has neither an error suffix nor a file
  // name.
  EXPECT_THAT(debug_.Strings(), ElementsAre("Orvane: " + Line("Error opening log file")));
}

TEST_F(VNCLogTest, WritersNeverMeetAFileBeingReopened) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  fs::path a = dir_ / "a.log";
  fs::path b = dir_ / "b.log";
  OpenQuietly(a);

  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) log_.Print(9, "t%d n%d", t, n);
      ++finished;
    });
  }
  // Even rounds switch to b and odd ones to a, until the writers finish or 2000 switches are made.
  // A reopen must append, since truncating would lose lines already written.
  for (int i = 0; i < 2000 && finished.load() < kThreads; ++i) log_.SetLogFile((i % 2 ? a : b).c_str());
  for (std::thread& w : writers) w.join();

  // getline removes only the LF, so the CR is part of the pattern. The whole line must match,
  // which catches torn and merged lines.
  const std::regex shape(std::string(kStamp) + ": t([0-9]) n([0-9]+)\r");
  std::set<std::string> seen;
  for (const fs::path& p : {a, b}) {
    std::istringstream in(ReadFile(p));
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      // The key is thread and number, such as 2/17; a failed insert means the line was written
      // twice, in either file.
      EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << line;
    }
  }
  // 4 × 500 = 2000 different keys: together with the duplicate check, every line arrived exactly
  // once.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(VNCLogGlobal, StartsWithAllOutputsOff) {
  win::DebugOutputCapture debug;
  // Level -1 passes even at log level 0, so silence here comes from the outputs being off. The
  // other tests use a log of their own and leave this global one untouched.
  vnclog.Print(-1, "before any switch-on");
  vnclog.Print(0, "before any switch-on");
  EXPECT_THAT(debug.Strings(), IsEmpty());
}

TEST(VNCLogGlobal, LocationMacroAppendsFileAndLine) {
  // Both statements must stay on one line, or __LINE__ would differ from the number the macro
  // records.
  std::string text = VNCLOG("text"); const int line = __LINE__;
  EXPECT_EQ(text, std::string("text (") + __FILE__ + ", " + std::to_string(line) + ")");
}

}  // namespace
