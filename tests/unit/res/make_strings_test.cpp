// The table generator run as the build runs it, on tables written by each case: what it generates,
// and that it stops (naming file and line) on tables the build must not accept.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Gives each test a private directory holding the two input tables, the captured errors and the
// generated files, and removes it afterwards.
class MakeStrings : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests running at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("make_strings_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name; an old header would upset
    // the checks that none exists.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the generator; the exit status, with its error output in errors_.
  int Run(const std::string& english, const std::string& spanish) {
    // The temporary stream is closed at the end of the statement, so the table is fully on disk
    // before the generator starts.
    std::ofstream(dir_ / "en.txt") << english;
    std::ofstream(dir_ / "es.txt") << spanish;
    // Paths are quoted so that spaces survive the shell. The out/res directory is not made here,
    // so the generator has to create it.
    std::string command = std::string("'") + HALVEK_PYTHON + "' '" + HALVEK_SOURCE_DIR +
                          "/res/make_strings.py' --english '" + (dir_ / "en.txt").string() + "' --spanish '" +
                          (dir_ / "es.txt").string() + "' --header '" + (dir_ / "out/res/resource.h").string() +
                          "' --source '" + (dir_ / "out/res/strings.cpp").string() + "' 2>'" +
                          (dir_ / "errors").string() + "'";
    int status = std::system(command.c_str());
    errors_ = Read(dir_ / "errors");
    // A generator killed by a signal gives -1, which cannot be mistaken for the status 1 of a
    // refused table.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A file that cannot be opened reads as an empty string, so a missing output shows up as a
  // failed search.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string errors_;
};

TEST_F(MakeStrings, GeneratesNamedIdsAndSortedTables) {
  // Entries stand out of order (20, 3, 7), and the text of IDS_FIRST is split over lines with a
  // comment between; its pieces must join into one text.
  const std::string english =
      "# comment\n"
      "IDS_SECOND 20 \"Tab\\there, \\\"quoted\\\", back\\\\slash\"\n"
      "\n"
      "IDS_FIRST 3\n"
      "    \"one \"\n"
      "    # a comment between pieces\n"
      "    \"line\\r\\n\"\n"
      "IDS_EMPTY 7 \"\"\n";
  // The backslash in ?\?= keeps this literal from forming a trigraph; the table itself receives
  // two plain question marks.
  const std::string spanish =
      "IDS_FIRST 3 \"una l\xC3\xADnea?\?=\"\n"
      "IDS_EMPTY 7 \"\"\n"
      "IDS_SECOND 20 \"segunda\"\n";
  ASSERT_EQ(Run(english, spanish), 0) << errors_;
  const std::string header = Read(dir_ / "out/res/resource.h");
  EXPECT_NE(header.find("inline constexpr win::UINT IDS_FIRST = 3;"), std::string::npos) << header;
  EXPECT_NE(header.find("inline constexpr win::UINT IDS_EMPTY = 7;"), std::string::npos);
  EXPECT_NE(header.find("inline constexpr win::UINT IDS_SECOND = 20;"), std::string::npos);
  const std::string source = Read(dir_ / "out/res/strings.cpp");
  // An octal escape ends after three digits, so the text behind it cannot be absorbed: \011here
  // stays a tab and "here".
  const char* expected[] = {
      "{3, \"one line\\015\\012\"sv},",
      "{7, \"\"sv},",
      "{20, \"Tab\\011here, \\\"quoted\\\", back\\\\slash\"sv},",
      // Non-ASCII bytes as octal escapes, and no trigraph survives.
      "{3, \"una l\\303\\255nea\\077\\077=\"sv},",
  };
  for (const char* row : expected) EXPECT_NE(source.find(row), std::string::npos) << row << "\n" << source;
  EXPECT_LT(source.find("{3, \"one"), source.find("{7, "));
  EXPECT_LT(source.find("{7, "), source.find("{20, "));
}

// Each case pairs a faulty table with a good one and expects status 1, the message with its
// position, and no header written.
TEST_F(MakeStrings, RefusesTablesTheBuildMustNotAccept) {
  struct Case {
    const char* name;
    std::string english, spanish, error;
  };
  const std::string ok = "IDS_A 1 \"a\"\n";
  // Numbers 0 and 65536 lie just outside what 16 bits can hold as a nonzero value. The byte 0xE1
  // opens a three-byte UTF-8 sequence but a quote follows, so the file cannot be decoded and the
  // message names no line.
  const Case cases[] = {
      {"missing in Spanish", ok + "IDS_B 2 \"b\"\n", ok, "en.txt:2: IDS_B is missing from"},
      {"missing in English", ok, ok + "IDS_B 2 \"b\"\n", "es.txt:2: IDS_B is missing from"},
      {"other number", ok, "IDS_A 2 \"a\"\n", "es.txt:1: IDS_A is 2 here but 1 in"},
      {"repeated name", ok + "IDS_A 2 \"b\"\n", ok, "en.txt:2: IDS_A repeated (first on line 1)"},
      {"repeated number", ok + "IDS_B 1 \"b\"\n", ok, "en.txt:2: number 1 repeated"},
      {"bad name", "IDS_a 1 \"a\"\n", ok, "en.txt:1: bad name"},
      {"name without prefix", "HELLO 1 \"a\"\n", ok, "en.txt:1: bad name"},
      {"number zero", "IDS_A 0 \"a\"\n", ok, "en.txt:1: bad number"},
      {"number too big", "IDS_A 65536 \"a\"\n", ok, "en.txt:1: bad number"},
      {"no text", "IDS_A 1\n", ok, "en.txt:1: IDS_A has no text"},
      {"unquoted text", "IDS_A 1 a\n", ok, "en.txt:1: expected a quoted text"},
      {"unterminated text", "IDS_A 1 \"a\n", ok, "en.txt:1: expected a quoted text"},
      {"text without entry", "\"a\"\n" + ok, ok, "en.txt:1: text without an entry"},
      {"unknown escape", "IDS_A 1 \"a\\q\"\n", ok, "en.txt:1: unknown escape"},
      {"lone name", "IDS_A\n", ok, "en.txt:1: expected NAME NUMBER"},
      {"not UTF-8", ok, "IDS_A 1 \"\xE1\"\n", "es.txt: cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact 1 also rules out a shell that could not start the generator, which reports 127.
    EXPECT_EQ(Run(c.english, c.spanish), 1);
    EXPECT_NE(errors_.find(c.error), std::string::npos) << errors_;
    EXPECT_FALSE(fs::exists(dir_ / "out/res/resource.h"));
  }
}

}  // namespace
