// The server's start mode over the start-up entry and the service, in a root folder and a
// configuration folder of the test's own.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/ServiceControl.h"
#include "shell/UiStrings.h"
#include "res/Resources.h"
#include "win/res/Strings.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Services.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "res/resource.h"

namespace {

// Runs fn in a forked child (as nobody when asked) and gives its exit code, -1 when it did not exit.
int InChild(const std::function<int()>& fn, bool unprivileged) {
  // The child gets a copy of memory and environment, so what it changes in variables is lost to
  // the test; its exit code and the files it writes are what come back.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused. 99 lies
    // outside the codes the test bodies return.
    if (unprivileged && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the test
    // process, so pending output is not printed twice.
    _exit(fn());
  }
  int status = 0;
  // A child ended by a signal gives -1, so a crash cannot pass for the 0 that means success.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Each test gets a fresh temporary folder, and the environment is set before the body runs, so
// children forked by InChild inherit the same places.
class StartMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. The folder
    // is made with mode 0700, closed to other accounts.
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
    // With an error code, a removal that fails does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::string folder_;
};

TEST_F(StartMode, TheStartupEntryStartsTheProgramAndFollowsTheMode) {
  EXPECT_EQ(StartupShortcutPath(), folder_ + "/config/autostart/Orvane.desktop");
  // With neither entry nor service the mode reads as 0; mode 3 below removes the entry and so
  // reads back as 0 too.
  EXPECT_EQ(CurrentStartMode(), 0);
  EXPECT_TRUE(ApplyStartMode(1));
  ASSERT_TRUE(IsStartupShortcutPresent());
  EXPECT_EQ(CurrentStartMode(), 1);
  std::stringstream text;
  text << std::ifstream(StartupShortcutPath()).rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text.str();
  // The newlines on both sides make this match a whole line, with the program's path in quotes.
  EXPECT_NE(text.str().find("\nExec=\"" + win::CurrentImagePath() + "\"\n"), std::string::npos) << text.str();
  EXPECT_TRUE(ApplyStartMode(1));  // kept as it is
  EXPECT_TRUE(ApplyStartMode(3));
  EXPECT_FALSE(IsStartupShortcutPresent());
  EXPECT_EQ(CurrentStartMode(), 0);
}

TEST_F(StartMode, TheFolderCheckLeavesAnExistingEntryAndRemovesItsOwn) {
  // The check runs once without an entry and once with one: the first must leave nothing behind,
  // the second must not take away what was there.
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
  EXPECT_TRUE(IsStartupShortcutPresent());  // the entry stays while the service is not on
  EXPECT_FALSE(IsServiceInstalled());
  const auto records = boxes.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].caption, "Orvane");
  // rfind from position 0 can match just at the start, so this tests the beginning of the text and
  // leaves the rest free.
  EXPECT_EQ(records[0].text.rfind("Unattended access needs a fixed password.", 0), 0u) << records[0].text;
  EXPECT_EQ(CurrentStartMode(), 1);
}

TEST(ElevatedSwitch, EachExitCodeHasItsBox) {
  // The value 0 stands for no box. Codes 1, 126 and 127 share one box, since in each the rights
  // were not obtained.
  const std::pair<win::DWORD, win::UINT> cases[] = {
      {0, 0},
      {1, IDS_SERVICE_ADMIN_NEEDED},
      {2, IDS_SERVICE_NEEDS_PASSWORD},
      {3, IDS_SERVICE_INSTALL_FAILED},
      {4, IDS_SERVICE_START_FAILED},
      {126, IDS_SERVICE_ADMIN_NEEDED},  // pkexec: the prompt dismissed
      {127, IDS_SERVICE_ADMIN_NEEDED},  // pkexec: not authorised
  };
  for (auto [code, box] : cases) EXPECT_EQ(ElevatedSwitchBox(code), box) << code;
}

// The switch through pkexec (a stand-in answering with a fixed exit code) from an account that is
// not root: the main thread's messages go on meanwhile, a refusal leaves the start-up entry and shows
// its box here, and only a switch that gave 0 removes the entry and hands over to the service.
TEST_F(StartMode, TheSwitchThroughPkexecIsWaitedForBesideTheMessages) {
  struct Case {
    int exitCode;
    win::UINT box;
    bool entryKept;
  };
  const Case cases[] = {
      {126, IDS_SERVICE_ADMIN_NEEDED, true},
      {2, IDS_SERVICE_NEEDS_PASSWORD, true},
      {4, IDS_SERVICE_START_FAILED, true},
      {0, IDS_SERVICE_TAKES_OVER, false},
  };
  // Run as root, the child drops to account 65534; otherwise the current account is already not
  // root and is kept.
  const bool drop = geteuid() == 0;
  const std::string bin = folder_ + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(folder_ + "/root");
  std::filesystem::create_directories(folder_ + "/config");
  // Without this the 0700 folder would stop account 65534 from reaching the script in bin or its
  // own config folder.
  std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  if (drop) {
    ASSERT_EQ(chown((folder_ + "/root").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((folder_ + "/config").c_str(), 65534, 65534), 0);
  }
  // Copied into a string, because the setenv below may invalidate the pointer getenv gave.
  const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
  // The test's bin folder comes first, so its pkexec is found before an installed one.
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitCode);
    {
      // The inner block closes the stream before the script is run: the text is then on disk, and
      // a file still open for writing could not be executed.
      std::ofstream standIn(bin + "/pkexec");
      standIn << "#!/bin/sh\necho \"$@\" > " << folder_ << "/config/asked\nexit " << c.exitCode << "\n";
    }
    std::filesystem::permissions(bin + "/pkexec", std::filesystem::perms(0755));
    // Checks in the child report by number, because a failed gtest expectation there would be
    // recorded in the child's copy and lost. Here 10 to 16 name the step that failed.
    const int result = InChild(
        [&c] {
          win::SetUiLanguage(win::UiLanguage::English);
          LoadUiStrings(&res::Module());
          win::MessageBoxScript boxes;
          if (!CreateStartupShortcut()) return 10;
          bool answered = false, applied = false;
          ApplyStartMode(2, [&](bool on) {
            answered = true;
            applied = on;
          });
          if (answered || !ServiceSwitchPending()) return 11;  // not waited for on this thread
          if (!IsStartupShortcutPresent()) return 12;          // nothing removed before the answer
          win::MSG msg;
          // The answer has to arrive while this loop handles messages. The limit counts messages,
          // not time, and a quit message or an error ends the loop as well.
          for (int i = 0; i < 2000 && !answered && win::GetMessage(&msg, nullptr, 0, 0) > 0; ++i)
            win::DispatchMessage(&msg);
          if (!answered || applied != (c.exitCode == 0)) return 13;
          if (IsStartupShortcutPresent() != c.entryKept) return 14;
          const auto records = boxes.Records();
          // One box is expected in each case, success included: exit code 0 shows
          // IDS_SERVICE_TAKES_OVER.
          if (records.size() != 1 || records[0].text != UiString(c.box) || records[0].caption != "Orvane") return 15;
          return ServiceSwitchPending() ? 16 : 0;
        },
        drop);
    EXPECT_EQ(result, 0);
    std::ifstream asked(folder_ + "/config/asked");
    std::string words;
    std::getline(asked, words);
    EXPECT_EQ(words, win::CurrentImagePath() + " -halveksvc on");
    // Removed so that the next case cannot pass on the words this one left.
    std::filesystem::remove(folder_ + "/config/asked");
    // After 126, 2 and 4 the entry is still there; after 0 it is already gone, and removing a
    // missing file is no error.
    std::filesystem::remove(StartupShortcutPath());
  }
  setenv("PATH", oldPath.c_str(), 1);
}

// Leaving the service for the start-up entry through pkexec: the entry is made only once the
// service is off; a refusal keeps the service's mode and shows its box.
TEST_F(StartMode, TheEntryComesOnlyOnceTheServiceIsOff) {
  win::ServiceConfig config;
  config.name = "Orvane";
  config.displayName = "Orvane Remote Control";
  config.commandLine = "\"/opt/halvek/Orvane\" -service";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to record a service";
  // Recorded by the test process while it is root. The pkexec script below does not touch the
  // record, so it stands in both rounds and the script's exit code decides the outcome.
  ASSERT_EQ(win::OpenSupervisor()->Create(config), 0u);
  const std::string bin = folder_ + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(folder_ + "/config");
  std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  ASSERT_EQ(chown((folder_ + "/config").c_str(), 65534, 65534), 0);
  const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  // Refusal first, then success; each round has its own child, so boxes and pending state do not
  // carry over.
  for (const int exitCode : {126, 0}) {
    SCOPED_TRACE(exitCode);
    {
      std::ofstream standIn(bin + "/pkexec");
      standIn << "#!/bin/sh\necho \"$@\" > " << folder_ << "/config/asked\nexit " << exitCode << "\n";
    }
    std::filesystem::permissions(bin + "/pkexec", std::filesystem::perms(0755));
    const int result = InChild(
        [exitCode] {
          win::SetUiLanguage(win::UiLanguage::English);
          LoadUiStrings(&res::Module());
          win::MessageBoxScript boxes;
          bool answered = false, applied = false;
          ApplyStartMode(1, [&](bool off) {
            answered = true;
            applied = off;
          });
          if (answered || IsStartupShortcutPresent()) return 11;  // nothing made before the answer
          win::MSG msg;
          for (int i = 0; i < 2000 && !answered && win::GetMessage(&msg, nullptr, 0, 0) > 0; ++i)
            win::DispatchMessage(&msg);
          if (!answered || applied != (exitCode == 0)) return 12;
          // With 126 no entry may appear; with 0 it must.
          if (IsStartupShortcutPresent() != (exitCode == 0)) return 13;
          const auto records = boxes.Records();
          // Unlike switching the service on, a successful switch off shows no box; the refusal
          // shows one.
          return records.size() == (exitCode == 0 ? 0u : 1u) ? 0 : 14;
        },
        true);
    EXPECT_EQ(result, 0);
    std::ifstream asked(folder_ + "/config/asked");
    std::string words;
    std::getline(asked, words);
    EXPECT_EQ(words, win::CurrentImagePath() + " -halveksvc off");
    // Clears the entry the successful round made; after the refusal there is nothing to remove.
    std::filesystem::remove(StartupShortcutPath());
  }
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
