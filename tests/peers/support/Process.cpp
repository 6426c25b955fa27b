// Child processes for peer tests: spawned with pipes, one reader thread, bounded waits.
#include "tests/peers/support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Starts a program in its own process group with both outputs piped into memory, and lets a test
// wait for its lines or its end. The constructor spawns the child and a reader thread in Drain,
// which appends to out_ and err_ under mutex_ and signals changed_. ReadLine, WaitForLine and
// WaitForClose sleep on that condition, while Wait polls through Reap, which keeps the exit code
// in status_. The destructor calls Stop before it ends the reader; Run covers the whole life of
// one program in a single call.
extern char** environ;

namespace peers {
namespace {

constexpr std::size_t kMaxCaptured = 8 * 1024 * 1024;  // beyond this, output is drained but dropped
// A program's orderly end (sessions closed, settings saved, threads joined) may take seconds on a
// loaded machine under the sanitizers; the wait ends as soon as it has ended.
constexpr Millis kStopGrace(30000);

// The pointers reach into the strings themselves, so the vector must outlive the result and stay
// unchanged after this call. The closing null ends the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // Empty entries are skipped, not read as the current directory. For "/a::/b" start goes 0, 3, 4:
  // the middle entry has end equal to start, and 7 then passes the size 6 and ends the loop.
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) : stopGrace_(kStopGrace) {
  if (argv.empty()) throw std::runtime_error("no program given");
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) throw std::runtime_error("program not found: " + argv[0]);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // An inherited entry whose name the caller sets is left out, so that getenv in the child
    // cannot find the old value first.
    for (const std::string& add : env) overridden = overridden || add.substr(0, add.find('=')) == name;
    if (!overridden) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp = Pointers(envs);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  // posix_spawn, not fork: a sanitized test process has large mappings, and fork copies their page
  // tables and makes the parent's next writes fault page by page. setpriv gives the child the parent
  // death signal before it runs the program, so a crashed test leaves no servers behind.
  static const std::string setpriv = FindProgram("setpriv");
  std::vector<std::string> spawned;
  if (!setpriv.empty()) spawned = {setpriv, "--pdeathsig", "KILL", "--", program};
  else spawned = {program};
  spawned.insert(spawned.end(), args.begin() + 1, args.end());
  std::vector<char*> spawnp = Pointers(spawned);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose the close-on-exec flag, so the program keeps descriptors 1 and 2
  // while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored SIGPIPE would be inherited through exec, so the child gets the default action back.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes a new group whose id is the child's pid; Stop relies on this when it signals
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  const int spawnError = posix_spawn(&pid_, spawnp[0], &actions, &attr, spawnp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reader would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawnError != 0) {
    pid_ = -1;
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("spawn failed: " + std::string(std::strerror(spawnError)));
  }
  setpgid(pid_, pid_);  // also here, so a kill right after the start reaches the group
  reader_ = std::thread(&Process::Drain, this, outPipe[0], errPipe[0]);
}

Process::~Process() {
  // Stopping first closes the child's pipe ends, so the flag is normally needed only when some
  // other process still holds one. The reader must be joined before the members it uses are
  // destroyed.
  Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopReader_ = true;
  }
  reader_.join();
}

void Process::Drain(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopReader_ || (!outOpen_ && !errOpen_)) break;
    }
    // A short poll so that a grandchild holding the pipe cannot keep this thread forever.
    if (poll(fds, 2, 50) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN, so any event leads to read, whose 0 marks the end of
      // the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      std::string& text = i == 0 ? out_ : err_;
      if (n <= 0) {
        (i == 0 ? outOpen_ : errOpen_) = false;
        close(fds[i].fd);
        fds[i].fd = -1;
      } else if (text.size() < kMaxCaptured) {
        // The limit is tested before the append, so the text may pass it by less than one buffer.
        text.append(buf, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // The loop may also end on a stop or a poll error; waiters must then not sleep on for output
  // that cannot come.
  outOpen_ = errOpen_ = false;
  changed_.notify_all();
}

// outRead_ moves only past whole lines. With "ab\ncd" the first call returns "ab" and sets it to
// 3; the next finds no newline and returns nothing, even at the end of the stream, leaving "cd" to
// Output.
std::optional<std::string> Process::ReadLine(Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t end = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    end = out_.find('\n', outRead_);
    return end != std::string::npos || !outOpen_;
  });
  if (end == std::string::npos) return std::nullopt;
  std::string line = out_.substr(outRead_, end - outRead_);
  outRead_ = end + 1;
  return line;
}

std::optional<std::string> Process::WaitForLine(Stream stream, const std::vector<std::string>& needles,
                                                Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string& text = stream == Stream::kOut ? out_ : err_;
  const bool& open = stream == Stream::kOut ? outOpen_ : errOpen_;
  std::optional<std::string> found;
  // Each check searches the whole capture, so a line seen before, or already taken by ReadLine,
  // matches again. Needles are tried in list order. In "x\nport 1\n" the needle "port" is at 2,
  // the newline before it at 1 and the one after at 8, which gives substr(2, 6).
  changed_.wait_for(lock, timeout, [&] {
    for (const std::string& needle : needles) {
      const std::size_t at = text.find(needle);
      if (at == std::string::npos) continue;
      const std::size_t start = text.rfind('\n', at);
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos && open) continue;  // wait for the whole line
      const std::size_t from = start == std::string::npos ? 0 : start + 1;
      found = text.substr(from, (end == std::string::npos ? text.size() : end) - from);
      return true;
    }
    return !open;
  });
  return found;
}

bool Process::Reap(bool block) {
  // A child can be reaped only once, so the stored code answers later calls.
  if (status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // A child ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> Process::Wait(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reap comes before the deadline check, so a zero timeout still notices a child that has ended.
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(5));
  }
  return status_;
}

int Process::Stop() {
  if (!status_) {
    kill(-pid_, SIGTERM);
    if (!Wait(stopGrace_)) {
      kill(-pid_, SIGKILL);
      Reap(true);
    }
  }
  kill(-pid_, SIGKILL);  // helpers the program may have left in its group
  // The value is -1 if waitpid never delivered a status.
  return status_.value_or(-1);
}

bool Process::WaitForClose(Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !outOpen_ && !errOpen_; });
}

std::string Process::Output(Stream stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream == Stream::kOut ? out_ : err_;
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, Millis timeout) {
  Process process(argv, env);
  RunResult result;
  const std::optional<int> code = process.Wait(timeout);
  // Stop's own code is dropped: a time-out reports -1 whatever signal ended the program. Stopping
  // here also lets the pipes close before the wait below.
  if (!code) process.Stop();
  result.exitCode = code ? *code : -1;
  process.WaitForClose(Millis(2000));  // the last bytes may still be in the pipes
  result.out = process.Output(Stream::kOut);
  result.err = process.Output(Stream::kErr);
  return result;
}

}  // namespace peers
