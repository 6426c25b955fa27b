// The child process of the local-screen tests (ScreenHoldChild.cpp) started and killed by a test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace displaytest {

class HoldChild {
 public:
  // Starts the child for what ("block" or "blank") on display and waits (bounded) for its answer:
  // '1' done, '0' refused, 0 none came.
  char Start(const std::string& what, const std::string& display) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return 0;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return 0;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(HALVEK_HOLD_CHILD, HALVEK_HOLD_CHILD, what.c_str(), display.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) return 0;
    char answer = 0;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, 10000) != 1 || read(out_, &answer, 1) != 1) return 0;
    return answer;
  }
  // SIGKILL, no chance to clean up; true when it died by it.
  bool Kill() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  ~HoldChild() {
    Kill();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

}  // namespace displaytest
