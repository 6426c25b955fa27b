// The server's start mode over the start-up entry and the service, in a root folder and a
// configuration folder of the test's own.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/ServiceControl.h"
#include "shell/UiStrings.h"
#include "res/Resources.h"
#include "win/res/Strings.h"
#include "win/sys/ProcessList.h"
#include "win/ui/MessageBox.h"

namespace {

class StartMode : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvek-startmode-XXXXXX";
    folder_ = mkdtemp(tmpl);
    setenv("HALVEK_ROOT", (folder_ + "/root").c_str(), 1);
    setenv("HALVEK_SERVICE_MANAGER", "supervisor", 1);
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HALVEK_SERVICE_MANAGER");
    unsetenv("HALVEK_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::string folder_;
};

TEST_F(StartMode, TheStartupEntryStartsTheProgramAndFollowsTheMode) {
  EXPECT_EQ(StartupShortcutPath(), folder_ + "/config/autostart/Orvane.desktop");
  EXPECT_EQ(CurrentStartMode(), 0);
  EXPECT_TRUE(ApplyStartMode(1));
  ASSERT_TRUE(IsStartupShortcutPresent());
  EXPECT_EQ(CurrentStartMode(), 1);
  std::stringstream text;
  text << std::ifstream(StartupShortcutPath()).rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\nExec=\"" + win::CurrentImagePath() + "\"\n"), std::string::npos) << text.str();
  EXPECT_TRUE(ApplyStartMode(1));  // kept as it is
  EXPECT_TRUE(ApplyStartMode(3));
  EXPECT_FALSE(IsStartupShortcutPresent());
  EXPECT_EQ(CurrentStartMode(), 0);
}

TEST_F(StartMode, TheFolderCheckLeavesAnExistingEntryAndRemovesItsOwn) {
  EXPECT_TRUE(CanWriteStartupFolder());
  EXPECT_FALSE(IsStartupShortcutPresent());
  ASSERT_TRUE(CreateStartupShortcut());
  EXPECT_TRUE(CanWriteStartupFolder());
  EXPECT_TRUE(IsStartupShortcutPresent());
}

TEST_F(StartMode, ServiceModeWithoutAFixedPasswordIsRefusedWithItsBox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: another account is refused before the password";
  win::SetUiLanguage(win::UiLanguage::English);
  LoadUiStrings(&res::Module());
  win::MessageBoxScript boxes;
  ASSERT_TRUE(CreateStartupShortcut());
  EXPECT_FALSE(ApplyStartMode(2));
  EXPECT_FALSE(IsStartupShortcutPresent());  // the entry goes first
  EXPECT_FALSE(IsServiceInstalled());
  const auto records = boxes.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].caption, "Orvane");
  EXPECT_EQ(records[0].text.rfind("Unattended access needs a fixed password.", 0), 0u) << records[0].text;
  EXPECT_EQ(CurrentStartMode(), 0);
}

}  // namespace
