// The technician tools: each runs on the session's tool worker and holds no lock meanwhile.
#include "shell/TechTools.h"

#include <algorithm>
#include <cstdio>

#include "win/core/Clock.h"
#include "win/core/LastError.h"
#include "win/core/UniqueFd.h"
#include "win/core/Utf8Cut.h"
#include "win/sys/CurrentProcess.h"
#include "win/sys/OutputPipe.h"
#include "win/sys/Process.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"

using win::DWORD;

namespace {

using win::ERROR_ACCESS_DENIED;
using win::ERROR_INVALID_PARAMETER;
using win::ERROR_OPERATION_ABORTED;

constexpr std::size_t kReadPiece = 4096;
constexpr int kPollMs = 50;
constexpr DWORD kReapWaitMs = 5000;
constexpr std::size_t kMaxLineLength = 399;
constexpr std::size_t kDescribedLength = 80;
constexpr std::size_t kMaxStatusFile = 64 * 1024;
constexpr DWORD kInitPid = 1;
constexpr std::size_t kMaxPidDigits = 10;

// Accepts only decimal digits up to 2147483647 and leaves pid untouched on a refusal. Without the
// range check 4294967297 would wrap to 1 in a 32-bit DWORD. The limit of ten digits keeps the
// 64-bit sum from overflowing.
bool ParsePid(const std::string& text, DWORD& pid) {
  if (text.empty() || text.size() > kMaxPidDigits) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0x7FFFFFFF) return false;
  pid = static_cast<DWORD>(value);
  return true;
}

// The resident set in KiB ("VmRSS:" of /proc/<pid>/status); 0 for kernel threads and when unreadable.
unsigned long WorkingSetKb(DWORD pid) {
  std::string status;
  if (win::sys::ReadFileBounded("/proc/" + std::to_string(pid) + "/status", kMaxStatusFile, status) != 0) return 0;
  // The leading line feed ties the match to the start of a line and counts among the 7 characters
  // skipped below. From "VmRSS:   1234 kB" the loop passes the blanks, gathers 1234 and stops at
  // the k.
  const std::size_t at = status.find("\nVmRSS:");
  if (at == std::string::npos) return 0;
  unsigned long kb = 0;
  for (std::size_t i = at + 7; i < status.size() && status[i] != '\n'; ++i) {
    const char c = status[i];
    if (c >= '0' && c <= '9') {
      if (kb > 0xFFFFFFFFul / 10) return 0;
      kb = kb * 10 + static_cast<unsigned long>(c - '0');
    } else if (c != ' ' && c != '\t') {
      break;
    }
  }
  return kb;
}

const char* StateWord(DWORD state) {
  switch (state) {
    case kServiceStopped: return "stopped";
    case kServiceStartPending: return "starting";
    case kServiceStopPending: return "stopping";
    case kServiceRunning: return "running";
    case kServicePaused: return "paused";
    default: return "other";
  }
}

const char* StartWord(const ToolServiceEntry& e) {
  if (!e.configRead) return "?";
  switch (e.startType) {
    case kServiceAutoStart: return "auto";
    case kServiceDemandStart: return "manual";
    case kServiceDisabled: return "disabled";
    default: return "other";
  }
}

// Polls the service until it is in `wanted`: 0, 1053 when it does not come, or the query's error.
DWORD WaitForState(ToolServiceManager& services, const std::string& name, DWORD wanted,
                   const std::atomic<bool>& cancel) {
  // With 121 queries and a sleep only between them, the wait sleeps at most 120 times 250 ms, that
  // is 30 s. The state is compared before the cancel flag is looked at, so a service that has
  // arrived counts as success even after a cancel.
  for (int i = 0; i < kServiceWaitQueries; ++i) {
    DWORD state = 0;
    const DWORD rc = services.QueryState(name, state);
    if (rc != 0) return rc;
    if (state == wanted) return 0;
    if (cancel) return ERROR_OPERATION_ABORTED;
    if (i + 1 < kServiceWaitQueries) win::Sleep(kServiceWaitStepMs);
  }
  return kErrorServiceRequestTimeout;
}

// Reads one piece of the command's output; what lies beyond the limit is read and dropped.
void CollectPiece(win::OutputPipe& pipe, std::string& out, bool& cut, bool& ended, int waitMs) {
  std::string piece;
  if (pipe.ReadAvailable(kReadPiece, piece, ended, waitMs) != 0) {
    ended = true;  // a broken pipe gives no more output
    return;
  }
  // With 524000 bytes kept, room is 288: a piece of 4096 bytes adds 288 and sets cut. Output that
  // ends exactly at 524288 bytes is not marked as cut.
  const std::size_t room = out.size() < kToolOutputLimit ? kToolOutputLimit - out.size() : 0;
  if (piece.size() > room) cut = true;
  out.append(piece, 0, std::min(room, piece.size()));
}

}  // namespace

// The lists put a tab between fields and a line feed after each entry, so a name holding either
// would shift the columns or split the entry.
std::string CleanField(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
}

std::string DescribeToolRequest(std::uint16_t kind, const std::string& argument) {
  const char* prefix = kind == kToolKillProcess ? "kill " : kind == kToolServiceAction ? "service "
                       : kind == kToolRunCommand ? "cmd: " : nullptr;
  // The lists and unknown kinds give an empty text, which makes HandleRequest skip both the panel
  // notice and the log line.
  if (prefix == nullptr) return {};
  // 80 characters, never ending inside one.
  std::size_t bytes = 0;
  for (std::size_t chars = 0; bytes < argument.size() && chars < kDescribedLength; ++chars)
    bytes += win::Utf8CharSize(argument, bytes);
  return prefix + CleanField(argument.substr(0, bytes));
}

std::string ListProcesses(DWORD& status) {
  std::string text;
  for (const win::ProcessEntry& p : win::EnumProcesses()) {
    DWORD session = 0;
    if (!win::ProcessIdToSessionId(p.pid, &session)) session = 0;
    char line[kMaxLineLength + 1];
    const int n = std::snprintf(line, sizeof line, "%lu\t%s\t%lu\t%lu\n", static_cast<unsigned long>(p.pid),
                                CleanField(p.exeFile).c_str(), WorkingSetKb(p.pid), static_cast<unsigned long>(session));
    // snprintf returns the length the whole line would have had, so the minimum keeps the append
    // inside the buffer.
    if (n > 0) text.append(line, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxLineLength));
  }
  status = 0;
  return text;
}

DWORD KillProcess(const std::string& argument) {
  DWORD pid = 0;
  if (!ParsePid(argument, pid)) return ERROR_INVALID_PARAMETER;
  // Neither the system's first process nor this program itself is ended from afar.
  if (pid == 0 || pid == kInitPid || pid == win::GetCurrentProcessId()) return ERROR_ACCESS_DENIED;
  win::Process process;
  if (const DWORD rc = process.Open(pid); rc != 0) return rc;
  return process.Terminate(1);
}

std::string ListServices(DWORD& status, ToolServiceManager& services) {
  std::vector<ToolServiceEntry> entries;
  status = services.List(entries);
  if (status != 0) return {};
  std::string text;
  for (const ToolServiceEntry& e : entries) {
    text += CleanField(e.name) + '\t' + CleanField(e.displayName) + '\t' + StateWord(e.state) + '\t' +
            StartWord(e) + '\n';
  }
  return text;
}

DWORD ServiceAction(const std::string& argument, const std::atomic<bool>& cancel, ToolServiceManager& services) {
  const std::size_t tab = argument.find('\t');
  if (tab == std::string::npos) return ERROR_INVALID_PARAMETER;
  const std::string action = argument.substr(0, tab), name = argument.substr(tab + 1);
  // A restart sets both flags: it runs the stop part, waits for the stopped state and only then
  // runs the start part.
  const bool stop = action == "stop" || action == "restart", start = action == "start" || action == "restart";
  if (!stop && !start) return ERROR_INVALID_PARAMETER;  // an unknown action is not done
  if (name.empty()) return ERROR_INVALID_PARAMETER;
  DWORD state = 0;
  // Asked before acting, so a service whose state cannot be read gives its error with nothing
  // stopped or started.
  if (const DWORD rc = services.QueryState(name, state); rc != 0) return rc;
  if (stop) {
    const DWORD rc = services.Stop(name);
    // 1062 is accepted so that stopping a stopped service succeeds and a restart of one goes on to
    // start it.
    if (rc != 0 && rc != kErrorServiceNotActive) return rc;
    if (const DWORD w = WaitForState(services, name, kServiceStopped, cancel); w != 0) return w;
  }
  if (start) {
    DWORD rc = services.Start(name);
    // A service that reported its stop may still be ending: the start is tried again while the
    // manager shows it stopped but still has its process.
    for (int i = 0; rc == kErrorServiceAlreadyRunning && i < kServiceWaitQueries && !cancel; ++i) {
      // A state other than stopped, or a failed query, ends the retries. rc then still holds 1056,
      // which is accepted below, and WaitForState has the final say.
      if (services.QueryState(name, state) != 0 || state != kServiceStopped) break;
      win::Sleep(kServiceWaitStepMs);
      rc = services.Start(name);
    }
    if (rc != 0 && rc != kErrorServiceAlreadyRunning) return rc;
    if (const DWORD w = WaitForState(services, name, kServiceRunning, cancel); w != 0) return w;
  }
  return 0;
}

// A status other than 0 means the command could not be started. Once it has run, status is 0 even
// if the command failed; its exit code stands in brackets at the end of the text.
std::string RunToolCommand(const std::string& command, DWORD& status, const std::atomic<bool>& cancel) {
  win::OutputPipe pipe;
  if ((status = pipe.Create()) != 0) return {};
  win::UniqueFd nul;
  if ((status = win::OpenNullInput(nul)) != 0) return {};
  win::ProcessStart start;
  start.program = "/bin/sh";
  start.args = {"-c", command};
  // A command that reads its input meets end of file at once instead of waiting for typing that
  // cannot come.
  start.stdinFd = nul.get();
  start.stdoutFd = start.stderrFd = pipe.WriteFd();
  start.newProcessGroup = true;  // what the command starts ends with it at the time limit
  win::Process process;
  if ((status = process.Start(start)) != 0) return {};
  // This process's copy of the write end must go, or the pipe would not report its end after the
  // command's side has closed.
  pipe.CloseWrite();
  nul.reset();

  const std::uint64_t started = win::GetTickCount64();
  std::string out;
  bool cut = false, ended = false, timedOut = false;
  for (;;) {
    // A command may close its output and run on. Waiting on the process then paces the loop at 50
    // ms, where reads of an ended pipe could spin.
    if (ended) {
      if (process.Wait(kPollMs) == win::WAIT_OBJECT_0) break;
    } else {
      // Reading goes on after the output limit is reached, since a full pipe would block the
      // command in its writes.
      CollectPiece(pipe, out, cut, ended, kPollMs);
    }
    if (process.Wait(0) == win::WAIT_OBJECT_0) {
      // What is left; a writer that goes on (a child left running) is not waited for.
      while (!ended && !cut) {
        const std::size_t before = out.size();
        CollectPiece(pipe, out, cut, ended, 0);
        // A read that added nothing found no output waiting, so the drain stops here rather than
        // poll for a writer that is still alive.
        if (out.size() == before) break;
      }
      break;
    }
    if (cancel || win::GetTickCount64() - started > kToolTimeLimitMs) {
      process.TerminateGroup(1);
      // The wait is bounded, so a process slow to die holds the worker for at most 5 s more.
      process.Wait(kReapWaitMs);
      timedOut = true;
      break;
    }
  }
  DWORD code = 0;
  if (!process.GetExitCode(&code)) code = 1;
  process.Close();
  if (cut) out += "\r\n[...]";
  if (timedOut) {
    out += "\r\n[> 60 s]";
  } else {
    // The cast through a signed 32-bit type shows a code of 0xFFFFFFFF as -1 rather than
    // 4294967295.
    out += "\r\n[" + std::to_string(static_cast<long>(static_cast<std::int32_t>(code))) + "]";
  }
  status = 0;
  return out;
}

std::string RunTool(std::uint16_t kind, const std::string& argument, DWORD& status,
                    const std::atomic<bool>& cancel, ToolServiceManager& services) {
  status = 1;
  switch (kind) {
    case kToolListProcesses: return ListProcesses(status);
    case kToolKillProcess: status = KillProcess(argument); return {};
    case kToolListServices: {
      // The flag belongs to the caller, and the layer's manager keeps only a pointer to it for
      // this thread. It is set back to null before returning, or a later call on the thread could
      // follow a pointer to a flag that is gone.
      services.UseCancel(&cancel);
      std::string text = ListServices(status, services);
      services.UseCancel(nullptr);
      return text;
    }
    case kToolServiceAction:
      services.UseCancel(&cancel);
      status = ServiceAction(argument, cancel, services);
      services.UseCancel(nullptr);
      return {};
    case kToolRunCommand: return RunToolCommand(argument, status, cancel);
    default: return {};
  }
}
