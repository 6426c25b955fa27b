// Processes: start a program (CreateProcess), open a running one by id (OpenProcess), wait with a
// time-out, terminate, read the exit code. A handle keeps its process's identity (a pidfd), so a
// reused pid is never mistaken for it. Exit codes are known for processes this one started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win/sys/SysErrors.h"
#include "win/types.h"

namespace win {

struct ProcessStart {
  // Either a program and its arguments, or a command line split by the platform's rules (its first
  // word is the program). A program named "X.exe" that does not exist runs X; one without a '/' is
  // looked up in PATH.
  std::string program;
  std::vector<std::string> args;
  std::string commandLine;
  // The whole environment ("NAME=value"); none: this process's.
  std::optional<std::vector<std::string>> environment;
  std::string workingFolder;                 // empty: this process's
  std::optional<DWORD> session;              // the child's session (HALVEK_SESSION in its environment)
  std::optional<std::uint32_t> uid, gid;     // run as that account (root only)
  // With uid: the supplementary groups; none: the account's from the user database.
  std::optional<std::vector<std::uint32_t>> groups;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;  // -1: this process's
  // The child leads a process group of its own, so that it and what it starts can be ended together.
  bool newProcessGroup = false;
  bool newSession = false;  // detached from this process's session and process group (setsid)
  // An open file the child gets as its descriptor 3 (/dev/fd/3). With runImageFd the child runs
  // that file itself (fexecve), so what runs is what was read through the descriptor whatever the
  // path names by then; program then gives only argv[0].
  int imageFd = -1;
  bool runImageFd = false;
};

class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // 0, or 2 (no such program), 5 (not executable, or not allowed to change account), 87.
  DWORD Start(const ProcessStart& start);
  // Any process by id; 87 when there is none.
  DWORD Open(DWORD pid);
  void Close();

  bool IsOpen() const { return pidfd_ >= 0; }
  DWORD Id() const { return pid_; }
  // WAIT_OBJECT_0 when it has ended, WAIT_TIMEOUT, WAIT_FAILED (INFINITE waits for ever).
  DWORD Wait(DWORD timeoutMs);
  // STILL_ACTIVE while it runs. A started process killed by a signal gives the code its terminator
  // asked for when that was this handle, else 128 + the signal. FALSE (50) for an ended process
  // that this one did not start.
  BOOL GetExitCode(DWORD* code);
  // Kills it (SIGKILL); its exit code becomes `exitCode`. 5 when it belongs to another account.
  DWORD Terminate(DWORD exitCode);
  // A started process that leads its own group: kills the whole group (SIGKILL), the leader's exit
  // code becoming `exitCode`; the group's other members are killed even when the leader has ended.
  DWORD TerminateGroup(DWORD exitCode);

 private:
  bool Collect(bool block);

  int pidfd_ = -1;
  DWORD pid_ = 0;
  bool child_ = false;
  bool groupLeader_ = false;
  bool ended_ = false;
  DWORD exitCode_ = 0;
  std::optional<DWORD> terminateCode_;
};

BOOL TerminateProcess(Process& process, DWORD exitCode);
BOOL GetExitCodeProcess(Process& process, DWORD* code);
DWORD WaitForSingleObject(Process& process, DWORD timeoutMs);

// Splits a command line as the platform does: blanks separate words, double quotes group, 2n
// backslashes before a quote give n and a quote that groups, 2n+1 give n and a literal quote.
std::vector<std::string> CommandLineToArgv(const std::string& commandLine);

}  // namespace win
