// Processes: start with arguments, environment, folder and session; exit codes, waits with a time-out,
// termination, finding by image name, descriptor hygiene and the platform's command-line rules.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/win/sys/SysTestSupport.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Sessions.h"

namespace {

using namespace win;
using systest::Helper;
using systest::TempRoot;

// Runs real child processes, mostly a helper program whose first argument tells it what to do, and
// checks what the process layer reports about them. A temporary root is in place before a child
// starts, since a child takes its root from the environment it inherits. The usual order is start,
// wait, then exit code, because the code is final only once the process has ended.
TEST(ProcessTest, ExitCodeAndWaitTimeOut) {
  TempRoot root;
  Helper quick({"exit", "7"});
  ASSERT_EQ(quick.StartResult(), 0u);
  EXPECT_EQ(quick.ExitCode(), 7);

  Helper slow({"sleep", "60000"});
  ASSERT_EQ(slow.StartResult(), 0u);
  // The wait gives up after 30 ms while the child sleeps for 60000, and the exit code then reads
  // as still active.
  EXPECT_EQ(WaitForSingleObject(slow.Proc(), 30), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(slow.Proc(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ASSERT_TRUE(TerminateProcess(slow.Proc(), 3));
  EXPECT_EQ(slow.Proc().Wait(10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(slow.Proc(), &code));
  EXPECT_EQ(code, 3u);
  // A process that has already ended cannot be ended again; the call fails and leaves its reason
  // in the last error.
  EXPECT_FALSE(TerminateProcess(slow.Proc(), 4));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ProcessTest, EnvironmentFolderAndSession) {
  TempRoot root;
  int fds[2];
  // Close-on-exec keeps the pipe's own two descriptors out of the child, which should get the
  // write end as its standard output alone.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ProcessStart start;
  start.program = WIN_SYS_HELPER;
  start.args = {"print-env", "HALVEK_TEST_VALUE"};
  // Spaces and quotes in the value must arrive unchanged, as no shell stands between.
  start.environment = std::vector<std::string>{"HALVEK_TEST_VALUE=a b \"c\""};
  start.workingFolder = root.Path();
  start.stdoutFd = fds[1];
  Process p;
  ASSERT_EQ(p.Start(start), 0u);
  // With the parent's write end closed, a child that printed nothing gives end of file below
  // instead of a read that blocks for good.
  close(fds[1]);
  // Waiting before reading works because the output is short. A child that filled the pipe would
  // block on its write and not exit.
  ASSERT_EQ(p.Wait(30000), WAIT_OBJECT_0);
  char buf[512];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "a b \"c\"\n" + root.Path() + "\n");

  // The second argument is the session. One child reports its own number, and the other's is
  // looked up from outside by process id.
  Helper inSession({"session"}, 5);
  EXPECT_EQ(inSession.ReadLine(), "5");
  Helper running({"sleep", "60000"}, 4);
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(running.Proc().Id(), &session));
  EXPECT_EQ(session, 4u);
}

// Session numbers count only within one root folder: a process of another root is not in ours.
TEST(ProcessTest, SessionsBelongToTheirRootFolder) {
  TempRoot root;
  EXPECT_TRUE(ProcessSharesRoot(static_cast<DWORD>(getpid())));
  Helper same({"sleep", "60000"}, 1);
  ASSERT_EQ(same.StartResult(), 0u);
  // The variable changes just around each start: one child gets another root, one gets none. It is
  // restored before the checks, which compare against this process's own root.
  setenv("HALVEK_ROOT", (root.Path() + "/other").c_str(), 1);
  Helper other({"sleep", "60000"}, 1);
  unsetenv("HALVEK_ROOT");
  Helper none({"sleep", "60000"}, 1);
  setenv("HALVEK_ROOT", root.Path().c_str(), 1);
  ASSERT_EQ(other.StartResult(), 0u);
  ASSERT_EQ(none.StartResult(), 0u);
  EXPECT_TRUE(ProcessSharesRoot(same.Proc().Id()));
  EXPECT_FALSE(ProcessSharesRoot(other.Proc().Id()));
  EXPECT_FALSE(ProcessSharesRoot(none.Proc().Id()));
  EXPECT_FALSE(ProcessSharesRoot(0x7FFFFFF0));  // no such process
}

TEST(ProcessTest, StartFailures) {
  TempRoot root;
  Process p;
  ProcessStart start;
  start.program = root.Path() + "/Missing.exe";
  EXPECT_EQ(p.Start(start), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(p.IsOpen());
  // A bare name that cannot be found gives the same error as a full path to a missing file.
  start.program = "halvek-no-such-program";
  EXPECT_EQ(p.Start(start), ERROR_FILE_NOT_FOUND);
  const std::string plain = root.Path() + "/plain";
  std::filesystem::copy_file("/proc/self/cmdline", plain);  // any file without execute rights
  start.program = plain;
  if (!systest::IsRoot()) {
    EXPECT_EQ(p.Start(start), ERROR_ACCESS_DENIED);
  }
  start.program = WIN_SYS_HELPER;
  // The program is good here, so the error comes from the missing working folder and reaches the
  // caller from Start itself.
  start.workingFolder = root.Path() + "/nowhere";
  EXPECT_EQ(p.Start(start), ERROR_FILE_NOT_FOUND);
  // With neither a program nor a command line there is nothing to start.
  start = ProcessStart{};
  EXPECT_EQ(p.Start(start), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(p.Open(0x7FFFFFFE), ERROR_INVALID_PARAMETER);
}

TEST(ProcessTest, ChildGetsOnlyItsStandardDescriptors) {
  TempRoot root;
  const int leak = open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leak, 0);
  // The count of 3 is standard input, output and error. The open descriptor above would make it 4
  // if starting a child did not shut it out.
  Helper child({"count-fds"});
  EXPECT_EQ(child.ReadLine(), "3");
  close(leak);
}

TEST(ProcessTest, FindByImageNameAndEndFromAnotherHandle) {
  TempRoot root;
  const std::string image = root.Path() + "/HalvekProbe";
  std::filesystem::copy_file(WIN_SYS_HELPER, image);
  Process started;
  ProcessStart start;
  // The file on disk has no suffix, so both the start and the later lookups must match the name
  // with .exe to it.
  start.commandLine = "\"" + root.Path() + "/HalvekProbe.exe\" sleep 60000";  // the platform's name for it
  ASSERT_EQ(started.Start(start), 0u);

  std::vector<ProcessEntry> found;
  // Up to 200 tries with 5 ms between them, about one second in all.
  for (int i = 0; i < 200 && found.empty(); ++i) {
    found = FindProcessesByImageName("halvekprobe.EXE");
    // Until exec the child still runs this program's image.
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, started.Id());
  EXPECT_EQ(found[0].parentPid, static_cast<DWORD>(getpid()));
  EXPECT_EQ(found[0].exeFile, "HalvekProbe");
  std::string path;
  ASSERT_EQ(QueryFullProcessImageName(found[0].pid, path), 0u);
  EXPECT_EQ(path, image);
  // One letter short of the real name: a prefix does not match.
  EXPECT_TRUE(FindProcessesByImageName("HalvekProb.exe").empty());

  // A second handle to the same process, opened by id. The two handles later report different exit
  // codes for the one ending.
  Process opened;
  ASSERT_EQ(opened.Open(found[0].pid), 0u);
  EXPECT_EQ(opened.Wait(0), WAIT_TIMEOUT);
  ASSERT_EQ(opened.Terminate(0), 0u);
  EXPECT_EQ(opened.Wait(10000), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_TRUE(opened.GetExitCode(&code));
  EXPECT_EQ(code, 0u);  // the code this handle asked for
  EXPECT_EQ(started.Wait(10000), WAIT_OBJECT_0);
  ASSERT_TRUE(started.GetExitCode(&code));
  EXPECT_EQ(code, 128u + 9u);  // killed by another handle: the signal shows
  EXPECT_TRUE(FindProcessesByImageName("HalvekProbe").empty());
  EXPECT_EQ(QueryFullProcessImageName(found[0].pid, path), ERROR_INVALID_PARAMETER);
}

TEST(ProcessTest, AnotherAccountCannotTerminate) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to drop to another uid";
  TempRoot root;
  Helper victim({"sleep", "60000"});
  const DWORD pid = victim.Proc().Id();
  // The body runs in a child under another uid, and its return value tells which check failed.
  // Opening the process is allowed; ending it or asking for its image path is not.
  const int child = systest::InChild(
      [pid] {
        Process p;
        if (p.Open(pid) != 0) return 1;
        if (p.Terminate(0) != ERROR_ACCESS_DENIED) return 2;
        std::string path;
        return QueryFullProcessImageName(pid, path) == ERROR_ACCESS_DENIED ? 0 : 3;
      },
      true);
  EXPECT_EQ(child, 0);
  EXPECT_EQ(victim.Proc().Wait(0), WAIT_TIMEOUT);
}

TEST(ProcessTest, CommandLineFollowsThePlatformRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // Inside quotes a doubled quote gives one literal quote, while a bare pair of quotes is an empty
  // argument. An empty line gives no arguments at all.
  const Case cases[] = {
      {"\"C:\\Program Files\\Orvane.exe\" -servicechild", {"C:\\Program Files\\Orvane.exe", "-servicechild"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},      // 3 backslashes + quote: one backslash, a quote
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},     // 2 backslashes + quote: one backslash, quoting
      {"prog a\\b\\\\c", {"prog", "a\\b\\\\c"}},     // backslashes not before a quote stay
      {"prog \"a \"\"quoted\"\" b\"", {"prog", "a \"quoted\" b"}},
      {"prog \"\"", {"prog", ""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CommandLineToArgv(c.line), c.args);
  }
  TempRoot root;
  Process p;
  ProcessStart start;
  // The same splitting feeds a real start: the quoted path is the program, and exit and 4 are its
  // arguments.
  start.commandLine = std::string("\"") + WIN_SYS_HELPER + "\" exit 4";
  ASSERT_EQ(p.Start(start), 0u);
  ASSERT_EQ(p.Wait(30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(p.GetExitCode(&code));
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(std::filesystem::path(CurrentImagePath()).filename(), "win_sys_tests");
}

}  // namespace
