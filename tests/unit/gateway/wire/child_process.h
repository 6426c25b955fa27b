// Child processes for the wire tests (openssl as an independent TLS peer and oracle): stdin
// and stdout as pipes, every wait bounded, the child ended by its own pid when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace wiretest {

class ChildProcess {
public:
  // stdout and stderr go to one pipe the test reads.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) < 0) {
      close(in[0]);
      close(in[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, in[1], out[0]));
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Reap(std::chrono::seconds(5));
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (in_ >= 0) close(in_);
    close(out_);
  }

  // Reads output lines until one contains needle; gives that line, or nothing at the time-out
  // or the end of the output.
  std::optional<std::string> WaitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        output_ += line + "\n";
        if (line.find(needle) != std::string::npos) return line;
      }
      if (!ReadSome(until)) return std::nullopt;
    }
  }

  // All output up to the child's end of output, bounded by the time-out.
  std::string ReadAll(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (ReadSome(until)) {
    }
    output_ += pending_;
    pending_.clear();
    return output_;
  }

  bool WriteStdin(std::string_view text) {
    return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  void CloseStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The exit status, once the child ended within the time-out.
  std::optional<int> Reap(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() > until) return std::nullopt;
      usleep(10000);
    }
    return std::nullopt;
  }

private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) { signal(SIGPIPE, SIG_IGN); }

  bool ReadSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_;
  int in_;
  int out_;
  std::string pending_;
  std::string output_;
};

// Runs a command to its end (bounded) and gives its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};

inline CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto child = ChildProcess::Start(argv);
  if (!child) return {};
  child->CloseStdin();
  CommandResult r;
  r.output = child->ReadAll(timeout);
  r.status = child->Reap(std::chrono::seconds(5)).value_or(-1);
  return r;
}

}  // namespace wiretest
