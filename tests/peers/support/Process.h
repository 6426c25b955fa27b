// Child processes for peer tests: output drained into memory, every wait bounded, the whole
// process group stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace peers {

using Millis = std::chrono::milliseconds;

enum class Stream { kOut, kErr };

class Process {
 public:
  // Starts argv[0] (looked up in PATH) with `env` ("NAME=value") added to the environment.
  // Throws std::runtime_error when the program is absent or cannot be started.
  explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of stdout (without its newline), or nothing after `timeout` or at its end.
  std::optional<std::string> ReadLine(Millis timeout);
  // The first line of `stream` that contains one of `needles`; nothing after `timeout` or once
  // the process has closed that stream.
  std::optional<std::string> WaitForLine(Stream stream, const std::vector<std::string>& needles, Millis timeout);
  // Exit code (128 + signal for a killed process), or nothing if it still runs after `timeout`.
  std::optional<int> Wait(Millis timeout);
  // Waits until the program (and whatever inherited them) has closed stdout and stderr.
  bool WaitForClose(Millis timeout);
  // SIGTERM to the group, SIGKILL after the grace (30 s unless set); returns the exit code.
  int Stop();
  void SetStopGrace(Millis grace) { stopGrace_ = grace; }
  std::string Output(Stream stream);

 private:
  void Drain(int outFd, int errFd);
  bool Reap(bool block);

  pid_t pid_ = -1;
  Millis stopGrace_;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outOpen_ = true, errOpen_ = true;
  std::size_t outRead_ = 0;
  bool stopReader_ = false;
  std::thread reader_;
};

struct RunResult {
  int exitCode = -1;  // -1: still running at the time-out (then killed)
  std::string out, err;
};

// Runs a program to its end within `timeout`.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              Millis timeout = Millis(20000));

// Full path of a program in PATH, or empty.
std::string FindProgram(const std::string& name);

}  // namespace peers
