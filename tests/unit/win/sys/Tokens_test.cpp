// Tokens of this process, of other processes and of session users; per-thread impersonation and its
// refusals; programs started as a token's user with the user's environment.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/win/sys/SysTestSupport.h"
#include "tests/unit/win/sys/TestUser.h"
#include "win/core/LastError.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"
#include "win/sys/Tokens.h"

namespace {

using namespace win;
using systest::Helper;
using systest::InChild;
using systest::TempRoot;
using systest::TestUser;

// Reads /proc/thread-self, not /proc/self, because Linux keeps user ids and groups per thread and
// impersonation changes just the calling one. The key is matched as a prefix of the line, so
// callers pass it with its colon. The whole line comes back, key included; no match or an
// unreadable file gives an empty string.
std::string ThreadStatus(const char* key) {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return {};
}

// Every way of opening a token runs through one table of cases. The sleeper gives a process owned
// by the test account, and the session table gives sessions with and without a user.
TEST(TokensTest, TokensOfProcessesAndSessionUsers) {
  TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  TempRoot root;
  SessionTable table;
  table.console = 2;
  // Session 2 belongs to the real test account, session 1 has no user, and session 3 names a uid
  // that the test expects the account database not to know. Session 9, asked for below, is left
  // out on purpose.
  table.sessions = {{1, false, 0, ""}, {2, true, user.Uid(), user.Name()}, {3, true, 3999999, "ghost"}};
  ASSERT_EQ(WriteSessionTable(table), 0u);
  win::ProcessStart start;
  // The sleeper has to be alive while its token is opened by id, here and in the forked child, so
  // it sleeps far longer than the checks take.
  start.program = "sleep";
  start.args = {"30"};
  start.uid = user.Uid();
  start.gid = user.Gid();
  win::Process sleeper;
  ASSERT_EQ(sleeper.Start(start), 0u);

  // The ids and the name are compared just for cases that open; where an error is expected they
  // are fillers.
  struct Case {
    const char* what;
    std::function<BOOL(Token*)> open;
    DWORD error;  // 0: opens
    std::uint32_t uid, gid;
    std::string name;
  };
  const Case cases[] = {
      {"this process", [](Token* t) { return OpenProcessToken(t); }, 0, 0, 0, "root"},
      {"this process by id", [](Token* t) { return OpenProcessToken(static_cast<DWORD>(getpid()), t); }, 0, 0, 0, "root"},
      {"the user's process", [&](Token* t) { return OpenProcessToken(sleeper.Id(), t); }, 0, user.Uid(), user.Gid(),
       user.Name()},
      {"no such process", [](Token* t) { return OpenProcessToken(0x7FFFFFF0, t); }, ERROR_INVALID_PARAMETER, 0, 0, ""},
      {"the console user", [](Token* t) { return WTSQueryUserToken(2, t); }, 0, user.Uid(), user.Gid(), user.Name()},
      // An account the user database does not know keeps the table's name, its uid as the group.
      {"a user only the table knows", [](Token* t) { return WTSQueryUserToken(3, t); }, 0, 3999999, 3999999, "ghost"},
      {"a session without a user", [](Token* t) { return WTSQueryUserToken(1, t); }, ERROR_NO_TOKEN, 0, 0, ""},
      {"no such session", [](Token* t) { return WTSQueryUserToken(9, t); }, ERROR_NO_TOKEN, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Token token;
    // Cleared first, so that the code read after a refusal must have been set by this call and not
    // by an earlier case.
    SetLastError(0);
    const BOOL ok = c.open(&token);
    ASSERT_EQ(ok != FALSE, c.error == 0);
    if (!ok) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_FALSE(token.IsValid());
      continue;
    }
    EXPECT_TRUE(token.IsValid());
    EXPECT_EQ(token.Uid(), c.uid);
    EXPECT_EQ(token.Gid(), c.gid);
    EXPECT_EQ(token.UserName(), c.name);
    // An account's groups hold its primary group (this process's are the kernel's list, maybe empty).
    if (c.uid != 0) {
      EXPECT_NE(std::find(token.Groups().begin(), token.Groups().end(), c.gid), token.Groups().end());
    }
    EXPECT_EQ(token.IsElevated(), c.uid == 0);
    EXPECT_EQ(token.IsAdministrator(), c.uid == 0);
  }

  // Another account sees neither root's processes nor the session users.
  const DWORD sleeperId = sleeper.Id();
  // The child has already dropped to kNobody when the lambda runs. A gtest expectation failing in
  // there would not reach the parent, so each check has its own exit status: 1 to 3 name the check
  // that failed, 99 means the account change failed, and 0 is success.
  const int child = InChild(
      [sleeperId] {
        Token token;
        // Two things must hold: the call fails, and it fails for the right reason. If it succeeds,
        // the left side of the || already returns 1.
        if (OpenProcessToken(sleeperId, &token) || GetLastError() != ERROR_ACCESS_DENIED) return 1;
        // Session 2 does have a user, as the table above showed, so the refusal has to be about
        // the caller's rights and not ERROR_NO_TOKEN.
        if (WTSQueryUserToken(2, &token) || GetLastError() != ERROR_PRIVILEGE_NOT_HELD) return 2;
        if (!OpenProcessToken(&token) || token.Uid() != systest::kNobody || token.IsElevated()) return 3;
        return 0;
      },
      true);
  EXPECT_EQ(child, 0);
  // Ends the 30 s sleep early. The account is deleted when user goes out of scope, and userdel can
  // refuse an account that still has a running process.
  sleeper.Terminate(0);
  sleeper.Wait(10000);
}

// Goes from no impersonation to kNobody, straight on to the test account without a revert between,
// and then back. Ids and groups are read from the kernel as well as from the token.
TEST(TokensTest, ImpersonatingAgainReplacesTheIdentityAndRevertRestoresAll) {
  TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  // Taken before the first impersonation: the line must differ while acting for the user and be
  // identical again after the revert.
  const std::string groupsBefore = ThreadStatus("Groups:");
  Token token;
  // A thread that is not impersonating has no token of its own; the call fails instead of handing
  // out the process's token.
  EXPECT_FALSE(OpenThreadToken(&token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

  ASSERT_TRUE(ImpersonateLoggedOnUser(TokenForAccount(systest::kNobody)));
  EXPECT_EQ(sys::FsUid(), systest::kNobody);
  ASSERT_TRUE(ImpersonateLoggedOnUser(TokenForAccount(user.Uid())));
  EXPECT_EQ(sys::FsUid(), user.Uid());
  EXPECT_TRUE(IsThreadImpersonating());
  ASSERT_TRUE(OpenThreadToken(&token));
  EXPECT_EQ(token.Uid(), user.Uid());
  // Only the file-system ids change: the effective ids stay root's.
  EXPECT_EQ(geteuid(), 0u);
  // The supplementary groups must change too, or the thread could still open files through the
  // groups of root.
  EXPECT_NE(ThreadStatus("Groups:"), groupsBefore);
  // Acting for the user, this thread may not read root's files.
  EXPECT_LT(open("/etc/shadow", O_RDONLY | O_CLOEXEC), 0);

  EXPECT_TRUE(RevertToSelf());
  EXPECT_FALSE(IsThreadImpersonating());
  EXPECT_EQ(sys::FsUid(), 0u);
  EXPECT_EQ(ThreadStatus("Groups:"), groupsBefore);
  // The four columns are the real, effective, saved and file-system ids, so this would also catch
  // a revert that restored just some of them.
  EXPECT_NE(ThreadStatus("Uid:").find("0\t0\t0\t0"), std::string::npos) << ThreadStatus("Uid:");
  EXPECT_NE(ThreadStatus("Gid:").find("0\t0\t0\t0"), std::string::npos) << ThreadStatus("Gid:");
  EXPECT_TRUE(RevertToSelf());  // not impersonating: nothing to do
  EXPECT_FALSE(ImpersonateLoggedOnUser(Token()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Runs as kNobody in a forked child, since giving up root cannot be undone in the test process.
// Exit statuses 1 to 4 tell which step failed.
TEST(TokensTest, AnotherAccountMayActOnlyAsItself) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to become another account";
  const int child = InChild(
      [] {
        if (ImpersonateLoggedOnUser(TokenForAccount(0)) || GetLastError() != ERROR_ACCESS_DENIED) return 1;
        // A refused attempt must leave the thread as it was, with neither a changed id nor a
        // leftover impersonation mark.
        if (sys::FsUid() != systest::kNobody || IsThreadImpersonating()) return 2;
        Token self;
        if (!OpenProcessToken(&self) || !ImpersonateLoggedOnUser(self)) return 3;
        // Reverting returns to the account the process runs as, here 65534, and not to root.
        if (!RevertToSelf() || sys::FsUid() != systest::kNobody) return 4;
        return 0;
      },
      true);
  EXPECT_EQ(child, 0);
}

TEST(TokensTest, ProgramsStartAsTheTokensUserWithTheUsersEnvironment) {
  TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  TempRoot root;
  // Set in this process alone, as the marker that tells an inherited environment from a fresh one.
  setenv("HALVEK_TOKEN_TEST", "kept", 1);
  const Token token = TokenForAccount(user.Uid());

  struct Case {
    bool inherit;
    bool testVariable;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.inherit);
    const std::vector<std::string> env = CreateEnvironmentBlock(token, c.inherit);
    auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    EXPECT_TRUE(has("HOME=" + user.Home()));
    EXPECT_TRUE(has("USER=" + user.Name()));
    EXPECT_TRUE(has("LOGNAME=" + user.Name()));
    EXPECT_TRUE(has("HALVEK_ROOT=" + root.Path()));
    EXPECT_EQ(has("HALVEK_TOKEN_TEST=kept"), c.testVariable);
    // With inherit on, this process may have a HOME of its own. It has to be replaced, not joined
    // by a second entry, because programs may differ in which of two they take.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("HOME=", 0) == 0; }), 1);
  }

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ProcessStart start;
  start.program = "/bin/sh";
  // With uid and gid 1001 this prints 1001 three times, then the home folder and the session on
  // one line. The group list is the one gid, as useradd -U gave the account a group of its own and
  // no others.
  start.args = {"-c", "id -u; id -g; id -G; echo $HOME $HALVEK_SESSION"};
  start.environment = CreateEnvironmentBlock(token, false);
  start.session = 4;
  start.stdoutFd = fds[1];
  Process process;
  ASSERT_EQ(CreateProcessAsUser(token, start, process), 0u);
  // The parent's copy of the write end must go, or the read loop below would never see the end of
  // the output.
  close(fds[1]);
  // Waiting before reading works because these few short lines fit in the pipe's buffer; a program
  // with much output would block on a full pipe.
  ASSERT_EQ(process.Wait(20000), WAIT_OBJECT_0);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  const std::string id = std::to_string(user.Uid()), gid = std::to_string(user.Gid());
  EXPECT_EQ(out, id + "\n" + gid + "\n" + gid + "\n" + user.Home() + " 4\n");

  EXPECT_EQ(CreateProcessAsUser(Token(), start, process), ERROR_INVALID_HANDLE);
  // Not while the thread acts for a user: only root starts programs as another account.
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(CreateProcessAsUser(token, start, process), ERROR_ACCESS_DENIED);
  // Must come before the end of the test: the TempRoot destructor deletes a folder owned by root,
  // which this thread could not do while acting for the user.
  RevertToSelf();
  unsetenv("HALVEK_TOKEN_TEST");
}

}  // namespace
