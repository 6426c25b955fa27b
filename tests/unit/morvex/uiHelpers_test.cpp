// Interface string loading (missing entries, the 255-character cut, the connection log's header in
// both interface languages), numbers as text, and the folder and file helpers on a temporary root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "morvex/uiHelpers.h"
#include "res/Resources.h"
#include "res/resource.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/res/Strings.h"

namespace {

using win::UiLanguage;

// Six lines joined by '\n', with no newline after the last. The tests compare it byte for byte, so
// the blanks between the column titles count. It serves twice: whole for LoadConnectionLogHeader,
// and its first 255 characters for LoadUiString.
const std::string kEnglishHeader =
    "# Halvek Remote Logfile\n"
    "# This logfile contains all incoming and outgoing connections.\n"
    "# If you need a more detailed log analysis, we recommend to download our Halvek Remote Management tool.\n"
    "#\n"
    "# Partner            Start               End                 User\n"
    "#" + std::string(100, '=');

// std::getline drops the '\n' and yields no extra empty line for a newline at the very end, so a
// caller that cares about a trailing newline has to look at the text itself.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The interface language is a setting of the whole process. It is set to English on both sides of
// each test, so one that switches to Spanish cannot change what the next one reads, even when an
// assertion ends it early.
class UiStrings : public testing::Test {
 protected:
  void SetUp() override { win::SetUiLanguage(UiLanguage::English); }
  void TearDown() override { win::SetUiLanguage(UiLanguage::English); }
};

TEST_F(UiStrings, AnIdWithoutEntryGivesAnEmptyText) {
  for (win::UINT id : {1u, 7u, 99u, 65535u}) {
    // Shows first that the table really has no such entry; otherwise an entry with an empty text
    // would pass the next check as well.
    ASSERT_EQ(res::Module().FindString(id, UiLanguage::English), nullptr) << id;
    EXPECT_EQ(LoadUiString(id), "") << id;
  }
}

TEST_F(UiStrings, ALongEntryIsCutTo255Characters) {
  // Were the header 255 characters or shorter, substr would return all of it and the cut would go
  // untested.
  ASSERT_GT(kEnglishHeader.size(), 255u);
  EXPECT_EQ(LoadUiString(IDS_CONNECTION_LOG_HEADER), kEnglishHeader.substr(0, 255));
}

TEST_F(UiStrings, TheLanguageSettingSwitchesTheTable) {
  const std::string english = LoadUiString(IDS_CONNECTION_LOG_HEADER);
  win::SetUiLanguage(UiLanguage::Spanish);
  const std::string spanish = LoadUiString(IDS_CONNECTION_LOG_HEADER);
  EXPECT_NE(spanish, english);
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(spanish.rfind("# Registro de conexiones de Halvek Remote\n", 0), 0u) << spanish;
  EXPECT_LE(spanish.size(), 255u);
  win::SetUiLanguage(UiLanguage::English);
  EXPECT_EQ(LoadUiString(IDS_CONNECTION_LOG_HEADER), english);
}

TEST_F(UiStrings, ConnectionLogHeaderInEnglish) {
  // The header is longer than 255 characters, so it cannot be the result of a single LoadUiString
  // call, which stops there.
  EXPECT_EQ(LoadConnectionLogHeader(), kEnglishHeader);
}

TEST_F(UiStrings, ConnectionLogHeaderLayoutInBothLanguages) {
  for (UiLanguage language : {UiLanguage::English, UiLanguage::Spanish}) {
    SCOPED_TRACE(static_cast<int>(language));
    win::SetUiLanguage(language);
    const std::string header = LoadConnectionLogHeader();
    ASSERT_LE(header.size(), 2047u);
    // Lines() would hide a newline at the end, so it is checked on the raw text.
    EXPECT_NE(header.back(), '\n');
    const std::vector<std::string> lines = Lines(header);
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) EXPECT_EQ(line.rfind('#', 0), 0u) << line;
    EXPECT_EQ(lines[3], "#");
    EXPECT_EQ(lines[5], "#" + std::string(100, '='));
    // Column titles start at positions 3, 22, 42 and 62 (counted from 1), with blanks between.
    const std::string& titles = lines[4];
    std::vector<std::size_t> starts;
    for (std::size_t i = 1; i < titles.size(); ++i) {
      // A title starts where a non-blank follows a blank; i + 1 turns the index into a position
      // counted from 1. In "# Partner" the P has index 2 and gives 3. The '#' at index 0 is not
      // looked at, and a title of two words would add a fifth start and fail.
      if (titles[i] != ' ' && titles[i - 1] == ' ') starts.push_back(i + 1);
    }
    EXPECT_EQ(starts, (std::vector<std::size_t>{3, 22, 42, 62})) << titles;
  }
}

TEST(UiNumbers, GcdMatchesTheLibraryInEitherOrder) {
  const int pairs[][2] = {{30, 12}, {7, 0}, {0, 7}, {48, 18}, {17, 5}, {1, 1}, {640, 480}, {1920, 1080},
                          {INT_MAX, 2}, {1 << 30, 1 << 20}};
  for (const auto& p : pairs) {
    EXPECT_EQ(Gcd(p[0], p[1]), std::gcd(p[0], p[1])) << p[0] << " " << p[1];
    // The swapped call covers a first argument smaller than the second, and zero on either side.
    EXPECT_EQ(Gcd(p[1], p[0]), Gcd(p[0], p[1])) << p[0] << " " << p[1];
  }
  // Fixed results, independent of std::gcd: 30 % 12 = 6 and 12 % 6 = 0 give 6; a zero leaves the
  // other number, and two zeros give 0.
  EXPECT_EQ(Gcd(30, 12), 6);
  EXPECT_EQ(Gcd(7, 0), 7);
  EXPECT_EQ(Gcd(0, 0), 0);
  // The one division that overflows an int must not trap.
  EXPECT_EQ(std::abs(Gcd(INT_MIN, -1)), 1);
}

TEST(UiNumbers, IntToStringIsDecimal) {
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(IntToString(100), "100");
  EXPECT_EQ(IntToString(-42), "-42");
  EXPECT_EQ(IntToString(INT_MAX), "2147483647");
  // INT_MIN has no positive counterpart in an int, so a conversion that negates the number first
  // would overflow here.
  EXPECT_EQ(IntToString(INT_MIN), "-2147483648");
}

// A temporary root and home for the folder helpers; the environment is put back afterwards.
class UiFolders : public testing::Test {
 protected:
  void SetUp() override {
    // The had flag tells an unset variable from an empty one; TearDown unsets the former and sets
    // the latter back to "".
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* value = getenv(name);
      saved_.push_back({name, value != nullptr ? value : "", value != nullptr});
    }
    home_ = root_.path() / "home";
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    // The hooks are process-wide too; an empty set keeps those of the impersonation test from
    // acting in later ones.
    SetUserImpersonation({});
    for (const Saved& s : saved_) {
      if (s.had) setenv(s.name, s.value.c_str(), 1);
      else unsetenv(s.name);
    }
  }
  static std::string Special(int csidl) {
    char buffer[260];
    // With the buffer full of 'x', the check for '\0' after a failure proves that the call itself
    // emptied the text, not that it was empty before.
    std::memset(buffer, 'x', sizeof buffer);
    if (!GetSpecialFolderPath(csidl, buffer)) {
      EXPECT_EQ(buffer[0], '\0');
      return "<none>";
    }
    return buffer;
  }
  static void Write(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "data";
  }

  struct Saved {
    const char* name;
    std::string value;
    bool had;
  };
  uitest::TempRoot root_;
  std::filesystem::path home_;
  std::vector<Saved> saved_;
};

TEST_F(UiFolders, TheProgramFolderEndsInASeparator) {
  EXPECT_EQ(GetProgramFolder(), std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/");
  // A program directly under the root keeps the root's own separator as its folder. The cases
  // below show that backslash paths are split at their last backslash in the same way.
  EXPECT_EQ(ProgramFolderOf("/orvane"), "/");
  EXPECT_EQ(ProgramFolderOf("/opt/halvek/orvane"), "/opt/halvek/");
  EXPECT_EQ(ProgramFolderOf("C:\\Orvane.exe"), "C:\\");
  EXPECT_EQ(ProgramFolderOf("C:\\Program Files\\Orvane\\Orvane.exe"), "C:\\Program Files\\Orvane\\");
}

TEST_F(UiFolders, SpecialFoldersFollowTheHomeTheRootAndTheXdgSettings) {
  const std::string home = home_.string();
  EXPECT_EQ(Special(CSIDL_PROFILE), home);
  EXPECT_EQ(Special(CSIDL_PERSONAL), home) << "no user-dirs.dirs: as xdg-user-dir answers";
  EXPECT_EQ(Special(CSIDL_DESKTOPDIRECTORY), home + "/Desktop");
  EXPECT_EQ(Special(CSIDL_APPDATA), home + "/.config");
  EXPECT_EQ(Special(CSIDL_LOCAL_APPDATA), home + "/.local/share");
  // The common folder lies under the program's root, not under the home, so it does not depend on
  // the user.
  EXPECT_EQ(Special(CSIDL_COMMON_APPDATA), (root_.path() / "ProgramData").string());
  setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  setenv("XDG_DATA_HOME", "relative/data", 1);  // only absolute settings count
  EXPECT_EQ(Special(CSIDL_APPDATA), "/srv/config");
  EXPECT_EQ(Special(CSIDL_LOCAL_APPDATA), home + "/.local/share");
  EXPECT_EQ(Special(0x7777), "<none>");
  setenv("HOME", ("/" + std::string(300, 'h')).c_str(), 1);  // does not fit 260 characters
  EXPECT_EQ(Special(CSIDL_PROFILE), "<none>");
}

int g_begins = 0;
int g_ends = 0;
bool g_alreadyActing = false;
bool g_beginActs = true;

TEST_F(UiFolders, UserFoldersImpersonateOnlyWhenAskedAndNotAlreadyActing) {
  // The hooks in order: begin, which reports whether it took effect; end; and the query whether
  // the thread of work already acts as the user. They capture nothing and talk to the test through
  // the globals above.
  SetUserImpersonation({[] { ++g_begins; return g_beginActs; }, [] { ++g_ends; },
                        [] { return g_alreadyActing; }});
  struct Case {
    bool impersonate, already, beginActs;
    int begins, ends;
  };
  // Columns: impersonate, already, beginActs, then the expected begins and ends. In the last row
  // begin is called but reports false, so there is nothing to end: 1 and 0.
  const Case cases[] = {{true, false, true, 1, 1}, {false, false, true, 0, 0}, {true, true, true, 0, 0},
                        {true, false, false, 1, 0}};
  for (const Case& c : cases) {
    g_begins = g_ends = 0;
    g_alreadyActing = c.already;
    g_beginActs = c.beginActs;
    std::string out = "old";
    // The look-up succeeds in all four cases, even when begin fails; only the counts differ.
    EXPECT_TRUE(GetUserFolder(CSIDL_APPDATA, out, c.impersonate));
    EXPECT_EQ(out, home_.string() + "/.config");
    EXPECT_EQ(g_begins, c.begins) << c.impersonate << c.already;
    EXPECT_EQ(g_ends, c.ends) << c.impersonate << c.already;
  }
  g_begins = g_ends = 0;
  g_alreadyActing = false;
  g_beginActs = true;
  std::string out = "old";
  EXPECT_FALSE(GetUserFolder(0x7777, out, true));
  // A failed look-up clears the old text instead of leaving it for the caller to use.
  EXPECT_EQ(out, "");
  EXPECT_EQ(g_ends, g_begins);  // ended even when the look-up fails
}

TEST_F(UiFolders, FileExistsWhenTheFileOpensForReading) {
  const std::filesystem::path file = root_.path() / "a.txt";
  Write(file);
  EXPECT_TRUE(FileExists(file.string()));
  EXPECT_FALSE(FileExists((root_.path() / "missing.txt").string()));
  EXPECT_FALSE(FileExists(root_.path().string()));  // a folder is no file
  EXPECT_FALSE(FileExists(""));
  if (geteuid() != 0) {
    chmod(file.c_str(), 0);
    EXPECT_FALSE(FileExists(file.string()));
  }
}

TEST_F(UiFolders, DeletePathRemovesFilesAndWholeTreesSilently) {
  const std::filesystem::path tree = root_.path() / "tree";
  Write(tree / "a.txt");
  Write(tree / "sub" / "deeper" / "b.bin");
  std::filesystem::create_directories(tree / "empty");
  // A link inside the tree goes, the folder it points at stays.
  const std::filesystem::path outside = root_.path() / "outside";
  Write(outside / "keep.txt");
  std::filesystem::create_directory_symlink(outside, tree / "link");
  EXPECT_TRUE(DeletePath(tree.string()));
  // symlink_status looks at the entry itself and does not follow a link, so a link left under this
  // name would still count as existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));

  const std::filesystem::path file = root_.path() / "single.txt";
  Write(file);
  EXPECT_TRUE(DeletePath(file.string()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(DeletePath(file.string()));  // nothing left to delete
  EXPECT_FALSE(DeletePath(""));
}

TEST_F(UiFolders, DeletePathRefusesAPathItWouldHaveToCut) {
  // Cut to 262 characters the long path would name its ancestor: nothing may be deleted.
  std::string prefix = (root_.path() / "p").string();
  // Pads the path to exactly 262 characters. The root's own path must be shorter than that, or the
  // unsigned subtraction would wrap.
  prefix += std::string(262 - prefix.size(), 'q');
  ASSERT_EQ(prefix.size(), 262u);
  const std::filesystem::path longPath = std::filesystem::path(prefix) / "child";
  Write(longPath / "file.txt");
  // "/child" adds 6 characters to the 262, giving 268. The first 262 are exactly prefix, an
  // existing folder, so a silent cut would delete the whole tree.
  EXPECT_FALSE(DeletePath(longPath.string()));
  EXPECT_TRUE(std::filesystem::exists(longPath / "file.txt"));
  EXPECT_TRUE(DeletePath(prefix));  // at the limit it still works
  EXPECT_FALSE(std::filesystem::exists(prefix));
}

}  // namespace
