// The root folder chosen from the environment, and its areas made on demand.
#include "win/core/RootFolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "win/core/LastError.h"

namespace {

using namespace win;
namespace fs = std::filesystem;

// Checks where the program keeps its files and who may change them. The choice of root is tested
// first as a pure function of its inputs, then through HALVEK_ROOT in the real environment, where
// asking for an area creates it. The system folder is prepared and checked under a temporary
// directory; those tests need root because they depend on ownership. The last test covers the
// folders that belong to one account.
TEST(RootFolder, ChoiceFromTheInputs) {
  struct Case {
    RootFolderInputs inputs;
    fs::path expected;
  };
  // The rows fix the precedence: an explicit root wins even for root with the system folder ready,
  // and an empty one counts as unset. Next comes the system folder, then the state folder if
  // absolute, then the home folder; with none of them the result is empty. Paths are normalised by
  // text alone, so "/srv/./a/../halvek/" becomes "/srv/halvek/" and keeps its final slash.
  const Case cases[] = {
      {{"/srv/halvek", "/state", "/home/ana", true, true}, "/srv/halvek"},
      {{"/srv/./a/../halvek/", nullptr, nullptr, false}, "/srv/halvek/"},
      {{nullptr, "/state", "/home/ana", true}, "/var/lib/halvek"},
      {{"", "/state", "/home/ana", true}, "/var/lib/halvek"},
      // Every account shares the system folder once root made it.
      {{nullptr, "/state", "/home/ana", false, true}, "/var/lib/halvek"},
      {{nullptr, nullptr, nullptr, false, true}, "/var/lib/halvek"},
      // Until then an account keeps its own.
      {{nullptr, "/state", "/home/ana", false}, "/state/halvek"},
      {{nullptr, "relative/state", "/home/ana", false}, "/home/ana/.local/state/halvek"},
      {{nullptr, "", "/home/ana", false}, "/home/ana/.local/state/halvek"},
      {{nullptr, nullptr, nullptr, false}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseRootFolder(c.inputs), c.expected) << c.expected;
  // A relative root is tied to the current directory, so the result is absolute.
  EXPECT_EQ(ChooseRootFolder({"rel/root", nullptr, nullptr, false}), (fs::current_path() / "rel/root").lexically_normal());
}

class RootFolderEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/halvek-root-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    const char* old = getenv("HALVEK_ROOT");
    // Copied, since a later setenv may invalidate the pointer getenv returned.
    if (old != nullptr) previous_ = old;
    hadPrevious_ = old != nullptr;
  }
  void TearDown() override {
    if (hadPrevious_) {
      setenv("HALVEK_ROOT", previous_.c_str(), 1);
    } else {
      unsetenv("HALVEK_ROOT");
    }
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }

  fs::path temp_;
  std::string previous_;
  // Tells a variable that was unset from one set to an empty string, so each is restored as it
  // was.
  bool hadPrevious_ = false;
};

TEST_F(RootFolderEnv, AreasAreMadeUnderHalvekRootWhenAskedFor) {
  const fs::path root = temp_ / "machine";
  setenv("HALVEK_ROOT", root.c_str(), 1);
  EXPECT_EQ(GetRootFolder(), root);
  // Asking for the root only computes the path; the first GetRootArea below has to create both the
  // root and the area.
  EXPECT_FALSE(fs::exists(root));
  const std::pair<RootArea, const char*> areas[] = {
      {RootArea::Registry, "registry"}, {RootArea::Pipes, "pipes"},         {RootArea::Sessions, "sessions"},
      {RootArea::ProgramData, "ProgramData"}, {RootArea::System32, "System32"},
  };
  for (auto [area, name] : areas) {
    EXPECT_STREQ(RootAreaName(area), name);
    const fs::path folder = GetRootArea(area);
    EXPECT_EQ(folder, root / name);
    EXPECT_TRUE(fs::is_directory(folder)) << name;
    EXPECT_EQ(GetRootArea(area), folder);  // again: already there
  }
}

TEST_F(RootFolderEnv, AnAreaFailsWhenTheRootIsAFile) {
  const fs::path file = temp_ / "file";
  std::ofstream(file) << "x";
  setenv("HALVEK_ROOT", file.c_str(), 1);
  // Cleared so that the non-zero code below must come from the failed call. A file in the root's
  // place stops even root, whom permissions would not.
  SetLastError(0);
  EXPECT_TRUE(GetRootArea(RootArea::Sessions).empty());
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  // lstat reports a link itself, not its target, and 07777 keeps the sticky bit. A failure gives
  // 0, which matches no expected mode.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(RootFolderEnv, RootPreparesTheSystemFolderWithItsRights) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes a system folder";
  const fs::path folder = temp_ / "var" / "lib" / "halvek";
  EXPECT_FALSE(SystemFolderReady(folder));
  ASSERT_EQ(PrepareSystemFolder(folder), 0);
  EXPECT_TRUE(SystemFolderReady(folder));
  // In a 01777 area every account may create entries, but the sticky bit stops them removing each
  // other's. These modes must hold whatever the umask: with 022, a plain mkdir would leave 01755.
  const std::pair<const char*, mode_t> modes[] = {
      {"", 0755},           {"registry", 0755},  {"registry/HKCU", 01777}, {"pipes", 01777},
      {"sessions", 01777},  {"temp", 01777},     {"ProgramData", 0755},    {"ProgramData/Orvane", 01777},
      {"System32", 0755},
  };
  for (auto [name, mode] : modes) EXPECT_EQ(ModeOf(folder / name), mode) << name;
  // Again over what is there: entries stay, a shared area loosened or tightened gets its mode back.
  std::ofstream(folder / "pipes" / "kept") << "x";
  ASSERT_EQ(chmod((folder / "sessions").c_str(), 0700), 0);
  ASSERT_EQ(PrepareSystemFolder(folder), 0);
  EXPECT_TRUE(fs::exists(folder / "pipes" / "kept"));
  EXPECT_EQ(ModeOf(folder / "sessions"), 01777u);
}

TEST_F(RootFolderEnv, ASystemFolderOthersCouldChangeIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes a system folder";
  const fs::path folder = temp_ / "system";
  ASSERT_EQ(PrepareSystemFolder(folder), 0);
  struct Case {
    const char* what;
    // Each spoil breaks one condition and its mend restores it, so the next row starts from a good
    // folder. An ASSERT inside a lambda leaves only that lambda; the readiness check after the
    // mend still runs.
    std::function<void()> spoil, mend;
  };
  const Case cases[] = {
      {"the folder writable by all", [&] { chmod(folder.c_str(), 0777); }, [&] { chmod(folder.c_str(), 0755); }},
      {"the registry writable by all", [&] { chmod((folder / "registry").c_str(), 0777); },
       [&] { chmod((folder / "registry").c_str(), 0755); }},
      {"the folder an account's", [&] { chown(folder.c_str(), 4242, 4242); }, [&] { chown(folder.c_str(), 0, 0); }},
      {"no sessions area yet", [&] { fs::remove(folder / "sessions"); },
       [&] { ASSERT_EQ(PrepareSystemFolder(folder), 0); }},
      {"the pipes area an account's", [&] { chown((folder / "pipes").c_str(), 4242, 4242); },
       [&] { chown((folder / "pipes").c_str(), 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    EXPECT_FALSE(SystemFolderReady(folder));
    c.mend();
    EXPECT_TRUE(SystemFolderReady(folder));
  }
  // A link to a good folder is not the folder.
  fs::create_directory_symlink(folder, temp_ / "link");
  // The folder itself was mended by the last row, so only the link can be the reason for the
  // refusal.
  EXPECT_FALSE(SystemFolderReady(temp_ / "link"));
}

TEST(RootFolder, AnAccountsOwnFolders) {
  const uid_t uid = getuid();
  const std::vector<fs::path> folders = AccountRootFolders(uid);
  ASSERT_FALSE(folders.empty());
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  // Checked only with an absolute HOME; the list for the current account must then begin with the
  // folder its environment gives.
  if (home != nullptr && home[0] == '/') EXPECT_EQ(folders.front(), AccountRootFolder(state, home));
  // An account the database does not know has none.
  EXPECT_TRUE(AccountRootFolders(3999999).empty());
  EXPECT_EQ(AccountRootFolder(nullptr, "/home/ana"), fs::path("/home/ana/.local/state/halvek"));
  EXPECT_EQ(AccountRootFolder("/st", "/home/ana"), fs::path("/st/halvek"));
  EXPECT_TRUE(AccountRootFolder(nullptr, nullptr).empty());
}

}  // namespace
