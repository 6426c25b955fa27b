// Shared pieces of the system-layer tests: a private root folder per test, the helper process with its
// output on a pipe, and forked children (also as an unprivileged account).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/sys/Process.h"

namespace systest {

constexpr unsigned kNobody = 65534;

inline bool IsRoot() { return geteuid() == 0; }

// A fresh HALVEK_ROOT (mode 0755 so an unprivileged child can reach it), removed afterwards.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/halvek-sys-XXXXXX";
    path_ = mkdtemp(tmpl);
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
    setenv("HALVEK_ROOT", path_.c_str(), 1);
    unsetenv("HALVEK_SESSION");
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("HALVEK_ROOT");
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The helper program running with its stdout on a pipe that the test reads line by line.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args, std::optional<win::DWORD> session = std::nullopt) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    out_ = fds[0];
    win::ProcessStart start;
    start.program = WIN_SYS_HELPER;
    start.args = std::move(args);
    start.stdoutFd = fds[1];
    start.session = session;
    rc_ = process_.Start(start);
    close(fds[1]);
  }
  ~Helper() {
    if (process_.IsOpen() && process_.Wait(0) == win::WAIT_TIMEOUT) {
      process_.Terminate(1);
      process_.Wait(10000);
    }
    close(out_);
  }
  win::DWORD StartResult() const { return rc_; }
  win::Process& Proc() { return process_; }

  // The next line of output; empty after 10 s or at the end of output.
  std::string ReadLine() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits for the end (bounded) and gives the exit code, or -1.
  int ExitCode() {
    if (process_.Wait(30000) != win::WAIT_OBJECT_0) return -1;
    win::DWORD code = 0;
    return process_.GetExitCode(&code) ? static_cast<int>(code) : -1;
  }

 private:
  win::Process process_;
  win::DWORD rc_ = 0;
  int out_ = -1;
  std::string buffer_;
};

// Runs fn in a forked child and gives its result (the child's exit status), or -1.
inline int InChild(const std::function<int()>& fn, bool unprivileged = false) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(99);
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace systest
