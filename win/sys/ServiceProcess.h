// A service's own side of the service manager: the control dispatcher that runs its main function,
// the control handler (the manager's stop arrives as SIGTERM) and its status reports.
#pragma once

#include <functional>
#include <string>

#include "win/types.h"

namespace win {

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 4;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

struct ServiceStatusTarget;
using SERVICE_STATUS_HANDLE = ServiceStatusTarget*;

// Runs the service `name`: FALSE with 1063 unless the manager started this process as that service
// (its environment names it). Otherwise the process leaves its caller's session, SIGTERM and SIGINT
// become the stop control, serviceMain runs on a thread of its own, and the call returns once
// serviceMain has returned and the service has reported itself stopped.
BOOL StartServiceCtrlDispatcher(const std::string& name, const std::function<void(const std::string&)>& serviceMain);

// The handler gets the controls on the dispatcher's thread. Null with 1063 outside the dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const std::string& name, std::function<void(DWORD control)> handler);
// Records the state for the manager. FALSE (6) for a null handle.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

}  // namespace win
