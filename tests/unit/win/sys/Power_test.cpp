// The machine's restart and boot option as the layer keeps them under a root of a test's own
// (recorded, never real), and the files of one account alone that secrets live in.
#include "win/sys/Power.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/TempRoot.h"
#include "win/sys/PrivateFiles.h"
#include "win/sys/SysErrors.h"

namespace {

namespace fs = std::filesystem;

// Checks that power requests, boot options and the clean-boot state can be read back after being
// set, then turns to private files on a real disk folder. The file tests share a fixture that
// makes a folder for the running test. They write through the layer, change modes, owners or links
// behind its back, and expect the next read to refuse.
TEST(Power, UnderARootOfItsOwnEverythingIsRecorded) {
  EXPECT_FALSE(win::PowerActsForReal());
  // The record may already hold entries from earlier calls in this process, so the new ones are
  // found relative to its present size.
  const std::size_t before = win::RecordedPowerActions().size();
  ASSERT_TRUE(win::InitiateSystemShutdown(win::PowerAction::Reboot));
  ASSERT_TRUE(win::InitiateSystemShutdown(win::PowerAction::PowerOff));
  const auto actions = win::RecordedPowerActions();
  ASSERT_EQ(actions.size(), before + 2);
  EXPECT_EQ(actions[before], "reboot");
  EXPECT_EQ(actions[before + 1], "poweroff");
}

TEST(Power, TheBootOptionIsKeptUntilDeleted) {
  EXPECT_TRUE(win::BootOption("safeboot").empty());
  ASSERT_TRUE(win::SetBootOption("safeboot", "network"));
  ASSERT_TRUE(win::SetBootOption("other", "x"));
  EXPECT_EQ(win::BootOption("safeboot"), "network");
  ASSERT_TRUE(win::SetBootOption("safeboot", "minimal"));
  EXPECT_EQ(win::BootOption("safeboot"), "minimal");
  ASSERT_TRUE(win::DeleteBootOption("safeboot"));
  EXPECT_TRUE(win::BootOption("safeboot").empty());
  EXPECT_EQ(win::BootOption("other"), "x");
  // A line break in the name and an equals sign in the value are both refused.
  EXPECT_FALSE(win::SetBootOption("safe\nboot", "network")) << "no line of another name can be written";
  EXPECT_FALSE(win::SetBootOption("safeboot", "a=b"));
  EXPECT_EQ(win::CleanBootState(), 0);
  ASSERT_TRUE(win::SetCleanBootStateForTesting(2));
  EXPECT_EQ(win::CleanBootState(), 2);
  ASSERT_TRUE(win::SetCleanBootStateForTesting(0));
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root variable has to be set before this runs, because the result of getenv goes straight
    // into a path.
    folder_ = (fs::path(std::getenv("HALVEK_ROOT")) / "private" / ::testing::UnitTest::GetInstance()->current_test_info()->name()).string();
    ASSERT_EQ(win::EnsurePrivateFolder(folder_), win::ERROR_SUCCESS);
  }
  std::string folder_;
};

TEST_F(PrivateFiles, WrittenClosedAndReadBack) {
  struct stat st {};
  ASSERT_EQ(lstat(folder_.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one fails the
  // comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(win::WritePrivateFile(folder_, "f", "secret"), win::ERROR_SUCCESS);
  ASSERT_EQ(lstat((folder_ + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string out;
  EXPECT_EQ(win::ReadPrivateFile(folder_, "f", 64, out), win::ERROR_SUCCESS);
  EXPECT_EQ(out, "secret");
  // Six stored bytes exceed the bound of three, and the text left in out by the previous read must
  // be cleared.
  EXPECT_EQ(win::ReadPrivateFile(folder_, "f", 3, out), win::ERROR_REGISTRY_CORRUPT) << "longer than its bound";
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(win::DeletePrivateFile(folder_, "f"), win::ERROR_SUCCESS);
  EXPECT_EQ(win::ReadPrivateFile(folder_, "f", 64, out), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(PrivateFiles, LoosenedLinkedOrForeignOnesAreNotRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
  };
  const Case cases[] = {
      {"file mode 0640", [](const std::string& d) { chmod((d + "/f").c_str(), 0640); }},
      {"folder mode 0711", [](const std::string& d) { chmod(d.c_str(), 0711); }},
      {"file of another account", [](const std::string& d) { ASSERT_EQ(chown((d + "/f").c_str(), 65534, 65534), 0); }},
      {"a second name", [](const std::string& d) { fs::create_hard_link(d + "/f", d + "/g"); }},
      {"a link", [](const std::string& d) {
         // The target keeps its content, mode and owner, so the link itself is the one thing left
         // to refuse.
         fs::rename(d + "/f", d + "/g");
         fs::create_symlink(d + "/g", d + "/f");
       }},
  };
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(win::WritePrivateFile(folder_, "f", "secret"), win::ERROR_SUCCESS);
    c.spoil(folder_);
    // Starts filled so that the check below shows a refused read emptying it.
    std::string out = "x";
    EXPECT_EQ(win::ReadPrivateFile(folder_, "f", 64, out), win::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(out.empty());
    // The folder mode goes back first, because the next round's write is refused in a folder open
    // to others. Removing a missing g is no error.
    chmod(folder_.c_str(), 0700);
    fs::remove(folder_ + "/f");
    fs::remove(folder_ + "/g");
  }
  chmod(folder_.c_str(), 0755);
  EXPECT_EQ(win::EnsurePrivateFolder(folder_), win::ERROR_ACCESS_DENIED) << "an existing folder open to others";
  EXPECT_EQ(win::WritePrivateFile(folder_, "f", "secret"), win::ERROR_ACCESS_DENIED);
}

}  // namespace
