// The instance's working folder: where it is chosen, that it is made for the owner alone, and that
// two roots never share one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempRoot.h"
#include "win/sys/FolderTree.h"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/halvek-work-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

using Env = testsupport::ScopedEnv;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
}

TEST(WorkFolder, CandidatesFollowTheCacheTheRuntimeFolderAndTheRoot) {
  const std::vector<std::string> all = win::ChooseWorkFolder({"/srv/a", "/c", "/home/u", "/run/user/7", 7});
  ASSERT_EQ(all.size(), 3u);
  const std::string instance = fs::path(all[0]).filename().string();
  EXPECT_EQ(instance.substr(0, 7), "halvek-");
  EXPECT_EQ(instance.size(), 7u + 16u);
  EXPECT_EQ(all, (std::vector<std::string>{"/c/" + instance, "/run/user/7/" + instance, "/srv/a/temp/7"}));

  struct Case {
    const char *cache, *home, *runtime;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, "/home/u", nullptr, {"/home/u/.cache/" + instance, "/srv/a/temp/7"}},
      {"relative", "/home/u", "", {"/home/u/.cache/" + instance, "/srv/a/temp/7"}},  // only absolute ones count
      {"", "/", "/run/user/7", {"/run/user/7/" + instance, "/srv/a/temp/7"}},       // a home of "/" has no cache
      {nullptr, nullptr, nullptr, {"/srv/a/temp/7"}},
  };
  for (const Case& c : cases) EXPECT_EQ(win::ChooseWorkFolder({"/srv/a", c.cache, c.home, c.runtime, 7}), c.want);

  // Another root is another instance; no root, no folder.
  const std::vector<std::string> other = win::ChooseWorkFolder({"/srv/b", "/c", nullptr, nullptr, 7});
  EXPECT_NE(other[0], all[0]);
  EXPECT_TRUE(win::ChooseWorkFolder({"", "/c", "/home/u", "/run", 7}).empty());
}

TEST(WorkFolder, MadeForTheOwnerAloneAndApartPerRoot) {
  TempFolder cache, rootA, rootB;
  ASSERT_FALSE(cache.path.empty());
  Env env;
  env.Set("XDG_CACHE_HOME", (cache.path + "/missing").c_str());  // made on demand
  env.Set("HALVEK_ROOT", rootA.path.c_str());
  const std::string a = win::GetTempPath();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back(), '/');
  EXPECT_EQ(fs::path(a).parent_path().parent_path().string(), cache.path + "/missing");
  EXPECT_EQ(ModeOf(a), 0700u);
  EXPECT_EQ(ModeOf(cache.path + "/missing"), 0700u);
  EXPECT_EQ(win::GetTempPath(), a) << "the same instance finds it again";

  env.Set("HALVEK_ROOT", rootB.path.c_str());
  const std::string b = win::GetTempPath();
  ASSERT_FALSE(b.empty());
  EXPECT_NE(b, a);

  // A folder open to others, or a link in its place, is not used: the next candidate is.
  ASSERT_EQ(chmod(b.c_str(), 0755), 0);
  env.Set("XDG_RUNTIME_DIR", nullptr);
  const std::string fallback = win::GetTempPath();
  EXPECT_EQ(fallback, rootB.path + "/temp/" + std::to_string(geteuid()) + "/");
  EXPECT_EQ(ModeOf(fallback), 0700u);
  EXPECT_EQ(ModeOf(rootB.path + "/temp"), 01777u);
  fs::remove(b.substr(0, b.size() - 1));
  fs::create_directory_symlink(cache.path, b.substr(0, b.size() - 1));
  EXPECT_EQ(win::GetTempPath(), fallback);
}

}  // namespace
