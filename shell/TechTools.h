// The technician tools of the served side: the process list and ending a process (from /proc),
// the service list and service actions (through the layer's service manager), and command lines
// run by /bin/sh -c. Each tool gives a status (a Windows error code, 0 = success) and a text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

// Tool kinds of the request.
constexpr std::uint16_t kToolListProcesses = 1, kToolKillProcess = 2, kToolListServices = 3,
                        kToolServiceAction = 4, kToolRunCommand = 5;

// Limits of a command: its output is cut at kToolOutputLimit bytes, its run at kToolTimeLimitMs.
constexpr std::size_t kToolOutputLimit = 512 * 1024;
constexpr std::uint64_t kToolTimeLimitMs = 60000;
// A service reaches the wanted state within this many queries, kServiceWaitStepMs apart.
constexpr int kServiceWaitQueries = 121;
constexpr win::DWORD kServiceWaitStepMs = 250;

// Service states and start types as the service manager names them.
constexpr win::DWORD kServiceStopped = 1, kServiceStartPending = 2, kServiceStopPending = 3, kServiceRunning = 4,
                kServicePaused = 7;
constexpr win::DWORD kServiceAutoStart = 2, kServiceDemandStart = 3, kServiceDisabled = 4;
// Service manager errors the actions accept.
constexpr win::DWORD kErrorServiceAlreadyRunning = 1056, kErrorServiceNotActive = 1062,
                kErrorServiceRequestTimeout = 1053;

struct ToolServiceEntry {
  std::string name, displayName;
  win::DWORD state = 0;
  win::DWORD startType = 0;
  bool configRead = false;  // false: the start type could not be read
};

// What the tools need of a service manager; the application's is the layer's.
class ToolServiceManager {
 public:
  virtual ~ToolServiceManager() = default;
  virtual win::DWORD List(std::vector<ToolServiceEntry>& out) = 0;
  // 0, or the error; stopping a service that is not running gives 1062, starting a running one 1056.
  virtual win::DWORD Stop(const std::string& name) = 0;
  virtual win::DWORD Start(const std::string& name) = 0;
  virtual win::DWORD QueryState(const std::string& name, win::DWORD& state) = 0;
  // The running tool's cancel flag for the calls this thread makes until it is set to null: a
  // call that waits on the system ends early when it becomes true.
  virtual void UseCancel(const std::atomic<bool>* /*cancel*/) {}
};

// The layer's service manager.
ToolServiceManager& LayerServiceManager();

// Runs one tool; status is preset to 1 (a kind that is not handled). `cancel` ends a running
// command or a service wait early.
std::string RunTool(std::uint16_t kind, const std::string& argument, win::DWORD& status,
                    const std::atomic<bool>& cancel, ToolServiceManager& services);

std::string ListProcesses(win::DWORD& status);
win::DWORD KillProcess(const std::string& argument);
std::string ListServices(win::DWORD& status, ToolServiceManager& services);
win::DWORD ServiceAction(const std::string& argument, const std::atomic<bool>& cancel, ToolServiceManager& services);
std::string RunToolCommand(const std::string& command, win::DWORD& status, const std::atomic<bool>& cancel);

// The request as the served user is told of it (empty for the lists): at most 80 characters of
// the argument, blanks for tabs and line breaks, with "kill ", "service " or "cmd: " before it.
std::string DescribeToolRequest(std::uint16_t kind, const std::string& argument);
// Tabs, carriage returns and line feeds become blanks.
std::string CleanField(std::string text);
