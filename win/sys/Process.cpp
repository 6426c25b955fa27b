// Processes over fork/exec and pidfds. The child does only async-signal-safe work between fork and
// exec; it gets a clean signal state and no descriptor beyond its three standard ones.
#include "win/sys/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "win/sys/ProcessList.h"
#include "win/sys/SysFiles.h"

extern char** environ;

namespace win {

namespace {

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// Through syscall(): the C library's header for these lacks C linkage for C++.
int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int SignalPidfd(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }
constexpr int kMaxGroups = 256;

// Children whose handle was closed while they ran; reaped whenever a process is started or closed.
std::mutex g_orphanLock;
std::vector<pid_t> g_orphans;

void ReapOrphans() {
  std::lock_guard<std::mutex> guard(g_orphanLock);
  // With WNOHANG, waitpid gives 0 for a child still running, which stays listed. Its pid (reaped
  // just now) or -1 (nothing left to wait for) drops the entry, so a number the system may reuse
  // is not waited for later.
  std::erase_if(g_orphans, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

// A name with a '/' skips the search. Otherwise this process's PATH is used, even when the child
// gets another environment, and empty entries are passed over: "/a::/b" tries /a, then /b. Mapping
// each candidate lets "X.exe" find X in any of the folders.
std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return MapImagePath(program);
  const char* pathVar = std::getenv("PATH");
  std::string_view dirs = pathVar && *pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t cut = dirs.find(':');
    const std::string dir(dirs.substr(0, cut));
    if (!dir.empty()) {
      const std::string candidate = MapImagePath(dir + "/" + program);
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (cut == std::string_view::npos) break;
    dirs.remove_prefix(cut + 1);
  }
  return program;  // exec reports it missing
}

std::vector<std::string> BuildEnvironment(const ProcessStart& start) {
  std::vector<std::string> env;
  if (start.environment) {
    env = *start.environment;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  if (start.session) {
    // Inherited entries go first; with two of the same name, which one counts would depend on how
    // the child reads its environment.
    std::erase_if(env, [](const std::string& s) { return s.rfind("HALVEK_SESSION=", 0) == 0; });
    env.push_back("HALVEK_SESSION=" + std::to_string(*start.session));
  }
  return env;
}

// Looks the account up in the user database, which is not async-signal-safe, so Start calls it
// before fork. An unknown uid, or an account in more than kMaxGroups groups, yields gid alone.
std::vector<gid_t> GroupsOf(std::uint32_t uid, gid_t gid) {
  std::vector<gid_t> groups{gid};
  passwd pw{}, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return groups;
  int count = kMaxGroups;
  groups.assign(kMaxGroups, 0);
  if (getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) count = 1, groups[0] = gid;
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// Sends the raw errno to the parent, which is blocked reading the pipe in Start. _exit skips the
// exit handlers and stdio buffers copied by fork, which belong to the parent.
[[noreturn]] void ChildFail(int fd, int err) {
  [[maybe_unused]] ssize_t n = write(fd, &err, sizeof err);
  _exit(127);
}

void ChildSetStd(int from, int to, int errFd) {
  if (from < 0) return;
  // dup2 onto the same number does nothing and would leave a close-on-exec flag set, closing the
  // stream at exec; the flag is cleared by hand. A copy made by dup2 starts without it.
  if (from == to) {
    fcntl(to, F_SETFD, 0);
  } else if (dup2(from, to) < 0) {
    ChildFail(errFd, errno);
  }
}

DWORD ExecError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return ErrorFromErrno(err);
  }
}

}  // namespace

Process::~Process() { Close(); }

// The member initializers run first, so the assignment's Close sees pidfd_ -1 and returns at once.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = std::exchange(other.pid_, 0);
    child_ = std::exchange(other.child_, false);
    groupLeader_ = std::exchange(other.groupLeader_, false);
    ended_ = other.ended_;
    exitCode_ = other.exitCode_;
    terminateCode_ = other.terminateCode_;
  }
  return *this;
}

void Process::Close() {
  if (pidfd_ < 0) return;
  // A child still running cannot be reaped yet, and once the handle is gone nobody would wait for
  // it, so its pid goes to the orphan list. The guard ends with this block; ReapOrphans below
  // takes the same mutex, which cannot be locked twice by one thread.
  if (child_ && !ended_ && !Collect(false)) {
    std::lock_guard<std::mutex> guard(g_orphanLock);
    g_orphans.push_back(static_cast<pid_t>(pid_));
  }
  close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
  child_ = groupLeader_ = ended_ = false;
  exitCode_ = 0;
  terminateCode_.reset();
  ReapOrphans();
}

// Prepares all strings, pointers and groups before fork, because the child of a threaded process
// must not allocate. The child then sets itself up and calls exec, while the parent waits on a
// pipe to learn whether that worked. A non-empty commandLine takes precedence over program and
// args.
DWORD Process::Start(const ProcessStart& start) {
  Close();
  ReapOrphans();
  std::vector<std::string> argv = start.commandLine.empty() ? std::vector<std::string>{} : CommandLineToArgv(start.commandLine);
  if (start.commandLine.empty()) {
    argv.push_back(start.program);
    argv.insert(argv.end(), start.args.begin(), start.args.end());
  }
  if (argv.empty() || argv[0].empty()) return ERROR_INVALID_PARAMETER;
  if (start.runImageFd && start.imageFd < 0) return ERROR_INVALID_PARAMETER;
  const std::string program = start.runImageFd ? std::string() : FindProgram(argv[0]);
  const std::vector<std::string> env = BuildEnvironment(start);
  std::vector<char*> argvp, envp;
  // These pointers refer into argv and env, which must stay unchanged until exec.
  for (const std::string& a : argv) argvp.push_back(const_cast<char*>(a.c_str()));
  argvp.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const bool switchUser = start.uid.has_value();
  // Without a gid, the uid's number serves as the group too: uid 1000 alone gives gid 1000.
  const gid_t gid = start.gid ? *start.gid : (switchUser ? static_cast<gid_t>(*start.uid) : 0);
  std::vector<gid_t> groups;
  if (switchUser && start.groups) {
    groups.assign(start.groups->begin(), start.groups->end());
    if (groups.empty()) groups.push_back(gid);
  } else if (switchUser) {
    groups = GroupsOf(*start.uid, gid);
  }

  int errPipe[2];
  // Close-on-exec carries the result: a successful exec closes the write end and the parent reads
  // end of file, while a failure delivers an errno. Setting it within pipe2 leaves no moment in
  // which another thread's fork and exec could inherit the pipe and keep it open.
  if (pipe2(errPipe, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    return ErrorFromErrno(err);
  }
  if (pid == 0) {
    int errFd = errPipe[1];
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals and the signal mask survive exec, so both are reset here. SIGKILL and
    // SIGSTOP refuse the change, which does no harm as they cannot be altered anyway.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    // Skipped when a new session is wanted: setsid fails for a process that already leads a group,
    // and makes a group itself.
    if (start.newProcessGroup && !start.newSession && setpgid(0, 0) != 0) ChildFail(errFd, errno);
    ChildSetStd(start.stdinFd, 0, errFd);
    ChildSetStd(start.stdoutFd, 1, errFd);
    ChildSetStd(start.stderrFd, 2, errFd);
    if (!start.workingFolder.empty() && chdir(start.workingFolder.c_str()) != 0) ChildFail(errFd, errno);
    if (start.newSession && setsid() < 0) ChildFail(errFd, errno);
    if (switchUser) {
      // The order matters: setgroups and setgid need the privilege that setuid gives up.
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(*start.uid) != 0) {
        ChildFail(errFd, errno);
      }
    }
    // The image as descriptor 3, open across exec (a script's interpreter reads it by its name).
    int firstClosed = 3;
    if (start.imageFd >= 0) {
      // The image must land on 3; an error pipe already there is first copied to 4 or above, or
      // dup2 would overwrite it.
      if (errFd == 3) {
        errFd = fcntl(3, F_DUPFD_CLOEXEC, 4);
        if (errFd < 0) ChildFail(3, errno);
      }
      if (start.imageFd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(start.imageFd, 3) != 3) ChildFail(errFd, errno);
      firstClosed = 4;
    }
    // Nothing else of this process leaks into the program; the error pipe closes itself at exec.
    if (errFd > firstClosed) close_range(static_cast<unsigned>(firstClosed), static_cast<unsigned>(errFd - 1), 0);
    // With the pipe on 7 and no image, the two calls close 3 to 6 and everything from 8 up. With
    // an image the first range starts at 4, sparing descriptor 3.
    close_range(static_cast<unsigned>(errFd + 1), ~0u, 0);
    if (start.runImageFd) {
      fexecve(3, argvp.data(), envp.data());
    } else {
      execve(program.c_str(), argvp.data(), envp.data());
    }
    // Reached when exec has failed, since a successful one does not return.
    ChildFail(errFd, errno);
  }
  close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(errPipe[0]);
  // A full int means the child failed before or at exec; it is reaped here so that no zombie
  // stays, and the handle remains closed.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    waitpid(pid, nullptr, 0);
    return ExecError(childErr);
  }
  // Until it is reaped the pid cannot be reused, so this pidfd names our child.
  const int fd = OpenPidfd(pid);
  // Without a pidfd the handle could not track the child, so it is killed and reaped rather than
  // left running behind a reported failure.
  if (fd < 0) {
    const int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return ErrorFromErrno(err);
  }
  pidfd_ = fd;
  pid_ = static_cast<DWORD>(pid);
  child_ = true;
  groupLeader_ = start.newProcessGroup || start.newSession;  // setsid also starts a group
  return ERROR_SUCCESS;
}

DWORD Process::Open(DWORD pid) {
  Close();
  // A larger number would turn negative as a pid_t.
  if (pid == 0 || pid > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  const int fd = OpenPidfd(static_cast<pid_t>(pid));
  if (fd < 0) return errno == ESRCH ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno);
  pidfd_ = fd;
  pid_ = pid;
  return ERROR_SUCCESS;
}

// Records the end of the process once; later calls return at once from ended_. A process opened by
// id cannot be waited for, so its pidfd is polled without blocking and no exit code is learned.
// False means it still runs.
bool Process::Collect(bool block) {
  if (ended_) return true;
  if (!child_) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) ended_ = true;
    return ended_;
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(static_cast<pid_t>(pid_), &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  ended_ = true;
  if (r < 0) {
    child_ = false;  // reaped elsewhere (SIGCHLD ignored): its code is lost
  } else if (WIFEXITED(status)) {
    exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
  } else {
    // A normal exit keeps its own code even if Terminate was called shortly before. For a death by
    // signal the code given to Terminate wins; without one, SIGKILL (9) gives 137.
    exitCode_ = terminateCode_ ? *terminateCode_ : 128 + static_cast<DWORD>(WTERMSIG(status));
  }
  return true;
}

DWORD Process::Wait(DWORD timeoutMs) {
  if (pidfd_ < 0) return WAIT_FAILED;
  if (ended_) return WAIT_OBJECT_0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int slice = -1;
    if (timeoutMs != INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // poll takes an int, so long waits are cut into slices: 3000000000 ms becomes two of
      // 1073741824 and one of about 852516352.
      slice = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    }
    pollfd p{pidfd_, POLLIN, 0};
    const int r = poll(&p, 1, slice);
    if (r < 0 && errno != EINTR) return WAIT_FAILED;
    if (r > 0) {
      // The pidfd turns readable when the process ends, so a blocking waitpid returns promptly.
      Collect(true);
      ended_ = true;
      return WAIT_OBJECT_0;
    }
    // An empty poll may just be the end of a slice, so the clock decides. With a time-out of 0 the
    // first pass polls once and gets here.
    if (r == 0 && timeoutMs != INFINITE && std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
  }
}

BOOL Process::GetExitCode(DWORD* code) {
  if (!code || pidfd_ < 0) {
    SetLastError(code ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Collect(false)) {
    *code = STILL_ACTIVE;
    return TRUE;
  }
  if (child_) {
    *code = exitCode_;
    return TRUE;
  }
  // For a process opened by id, or a child reaped elsewhere, the code this handle asked for on
  // termination is the one thing known.
  if (terminateCode_) {
    *code = *terminateCode_;
    return TRUE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

DWORD Process::Terminate(DWORD exitCode) {
  if (pidfd_ < 0) return ERROR_INVALID_HANDLE;
  if (ended_) return ERROR_ACCESS_DENIED;  // as for a process that has already ended
  if (SignalPidfd(pidfd_, SIGKILL) != 0) {
    return errno == ESRCH ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
  }
  // Kept until Collect sees the end; GetExitCode still reports STILL_ACTIVE before that.
  terminateCode_ = exitCode;
  return ERROR_SUCCESS;
}

DWORD Process::TerminateGroup(DWORD exitCode) {
  if (pidfd_ < 0) return ERROR_INVALID_HANDLE;
  if (!groupLeader_) return ERROR_INVALID_FUNCTION;
  // A group's id is not given to a new process while a member lives, nor the leader's pid before it
  // is reaped: until then the group is surely ours.
  if (kill(-static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) return ErrorFromErrno(errno);
  if (!ended_) terminateCode_ = exitCode;
  return ERROR_SUCCESS;
}

BOOL TerminateProcess(Process& process, DWORD exitCode) {
  const DWORD rc = process.Terminate(exitCode);
  SetLastError(rc);
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL GetExitCodeProcess(Process& process, DWORD* code) { return process.GetExitCode(code); }

DWORD WaitForSingleObject(Process& process, DWORD timeoutMs) { return process.Wait(timeoutMs); }

// The first word follows simpler rules than the rest, so it is split off before the main loop. A
// blank line gives an empty list, which Start rejects.
std::vector<std::string> CommandLineToArgv(const std::string& commandLine) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = commandLine.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n && blank(commandLine[i])) ++i;
  if (i >= n) return args;
  // The program's name takes no escapes: a quoted one runs to the next quote.
  std::string first;
  if (commandLine[i] == '"') {
    const std::size_t end = commandLine.find('"', i + 1);
    // Without a closing quote the name takes the rest of the line. Text touching the closing quote
    // still belongs to it: "a b"c gives a bc.
    first = commandLine.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    i = end == std::string::npos ? n : end + 1;
  }
  while (i < n && !blank(commandLine[i])) first += commandLine[i++];
  args.push_back(std::move(first));
  for (;;) {
    while (i < n && blank(commandLine[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(commandLine[i]))) {
      std::size_t slashes = 0;
      while (i < n && commandLine[i] == '\\') ++slashes, ++i;
      if (i < n && commandLine[i] == '"') {
        // Three backslashes and a quote give one backslash and a literal quote; four give two
        // backslashes, and the quote opens or closes a group.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
          arg += '"';  // "" inside quotes is one literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes not followed by a quote stand for themselves, so C:\dir\x stays whole.
        arg.append(slashes, '\\');
        if (i < n && (quoted || !blank(commandLine[i]))) arg += commandLine[i++];
      }
    }
    // Pushed even when empty, so a bare "" counts as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace win
