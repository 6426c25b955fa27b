// The root folder chosen from the environment, and its areas made on demand.
#include "win/core/RootFolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "win/core/LastError.h"

namespace {

using namespace win;
namespace fs = std::filesystem;

TEST(RootFolder, ChoiceFromTheInputs) {
  struct Case {
    RootFolderInputs inputs;
    fs::path expected;
  };
  const Case cases[] = {
      {{"/srv/halvek", "/state", "/home/ana", true}, "/srv/halvek"},
      {{"/srv/./a/../halvek/", nullptr, nullptr, false}, "/srv/halvek/"},
      {{nullptr, "/state", "/home/ana", true}, "/var/lib/halvek"},
      {{"", "/state", "/home/ana", true}, "/var/lib/halvek"},
      {{nullptr, "/state", "/home/ana", false}, "/state/halvek"},
      {{nullptr, "relative/state", "/home/ana", false}, "/home/ana/.local/state/halvek"},
      {{nullptr, "", "/home/ana", false}, "/home/ana/.local/state/halvek"},
      {{nullptr, nullptr, nullptr, false}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseRootFolder(c.inputs), c.expected) << c.expected;
  EXPECT_EQ(ChooseRootFolder({"rel/root", nullptr, nullptr, false}), (fs::current_path() / "rel/root").lexically_normal());
}

class RootFolderEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvek-root-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    const char* old = getenv("HALVEK_ROOT");
    if (old != nullptr) previous_ = old;
    hadPrevious_ = old != nullptr;
  }
  void TearDown() override {
    if (hadPrevious_) {
      setenv("HALVEK_ROOT", previous_.c_str(), 1);
    } else {
      unsetenv("HALVEK_ROOT");
    }
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }

  fs::path temp_;
  std::string previous_;
  bool hadPrevious_ = false;
};

TEST_F(RootFolderEnv, AreasAreMadeUnderHalvekRootWhenAskedFor) {
  const fs::path root = temp_ / "machine";
  setenv("HALVEK_ROOT", root.c_str(), 1);
  EXPECT_EQ(GetRootFolder(), root);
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
  SetLastError(0);
  EXPECT_TRUE(GetRootArea(RootArea::Sessions).empty());
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
}

}  // namespace
