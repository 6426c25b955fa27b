// The service process: the dispatcher runs ServiceMain, whose worker thread runs the session watcher;
// the control handler reaches the worker only through the watcher's stop.
#include "shell/ServiceControl.h"

#include <mutex>
#include <thread>

#include "morvex/HalvekInfo.h"
#include "morvex/ProcessMode.h"
#include "shell/SessionWatcher.h"
#include "morvex/vncLog.h"
#include "win/core/LastError.h"
#include "win/sys/ServiceProcess.h"
#include "win/sys/Services.h"

namespace {

constexpr win::DWORD kStartWaitHintMs = 15000;
constexpr win::DWORD kServiceType =
    win::SERVICE_WIN32_OWN_PROCESS | win::SERVICE_WIN32_SHARE_PROCESS | win::SERVICE_INTERACTIVE_PROCESS;

// Process-wide state of the service; the lock guards all of it.
std::mutex g_lock;
win::SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
win::SERVICE_STATUS g_status;
std::thread g_worker;
std::thread::id g_workerId;
SessionWatcher* g_watcher = nullptr;
// Remembers a stop that arrives before the worker has published its watcher.
bool g_stopAsked = false;
// Last code seen by LogServiceError; it becomes the exit code reported with SERVICE_STOPPED, 0
// when no error was logged.
win::DWORD g_lastError = 0;
std::function<void()> g_startCleanup;

// Updates the shared status under the lock, then reports a copy after releasing it. Callers must
// not hold g_lock: it is not recursive, and both this function and LogServiceError take it.
bool ReportServiceStatus(win::DWORD state, win::DWORD exitCode, win::DWORD waitHint) {
  win::SERVICE_STATUS_HANDLE handle;
  win::SERVICE_STATUS status;
  {
    std::lock_guard g(g_lock);
    g_status.dwServiceType = kServiceType;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted =
        state == win::SERVICE_START_PENDING ? 0 : win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwWaitHint = waitHint;
    const bool pending = state == win::SERVICE_START_PENDING || state == win::SERVICE_STOP_PENDING;
    // Repeated pending reports count up and any other state resets the count: after
    // SERVICE_RUNNING (0), two SERVICE_STOP_PENDING reports carry 1 and 2.
    g_status.dwCheckPoint = pending ? g_status.dwCheckPoint + 1 : 0;
    handle = g_statusHandle;
    status = g_status;
  }
  if (win::SetServiceStatus(handle, status)) return true;
  LogServiceError("SetServiceStatus failed");
  return false;
}

// Only asks for the stop; the worker reports SERVICE_STOPPED itself once the watcher's Run has
// returned. Holding the lock keeps the watcher alive during the call, since the worker must take
// the same lock to clear g_watcher before destroying it.
void ServiceStop() {
  std::lock_guard g(g_lock);
  g_stopAsked = true;
  if (g_watcher != nullptr) g_watcher->Stop();
  if (g_workerId != std::thread::id()) vnclog.Print(LL_DETAIL, VNCLOG("quitting from ServiceStop"));
}

// Starts from the last reported status, so a control not handled below simply reports that status
// again.
void ServiceCtrlHandler(win::DWORD control) {
  win::DWORD state, exitCode, hint;
  {
    std::lock_guard g(g_lock);
    state = g_status.dwCurrentState;
    exitCode = g_status.dwWin32ExitCode;
    hint = g_status.dwWaitHint;
  }
  if (control == win::SERVICE_CONTROL_STOP) {
    state = win::SERVICE_STOP_PENDING;
    vnclog.Print(LL_ERROR, VNCLOG("SERVICE_CONTROL_STOP"));
    // Reported before the watcher is told to stop, so that the worker's SERVICE_STOPPED cannot be
    // overtaken by this pending state.
    ReportServiceStatus(state, exitCode, hint);
    ServiceStop();
    return;
  }
  if (control == win::SERVICE_CONTROL_SHUTDOWN) {
    state = win::SERVICE_STOP_PENDING;
    vnclog.Print(LL_ERROR, VNCLOG("SERVICE_CONTROL_SHUTDOWN"));
  }
  ReportServiceStatus(state, exitCode, hint);
}

void ServiceWorker() {
  {
    std::lock_guard g(g_lock);
    g_workerId = std::this_thread::get_id();
  }
  ReportServiceStatus(win::SERVICE_RUNNING, 0, 0);
  std::function<void()> cleanup;
  {
    std::lock_guard g(g_lock);
    // Copied so that it runs without the lock; the clean-up may then call LogServiceError, which
    // takes it.
    cleanup = g_startCleanup;
  }
  if (cleanup) cleanup();
  SessionWatcher watcher;
  {
    std::lock_guard g(g_lock);
    g_watcher = &watcher;
    // Publishing the watcher and checking the flag share one lock: an earlier stop is seen here, a
    // later one finds g_watcher set.
    if (g_stopAsked) watcher.Stop();
  }
  watcher.Run();
  win::DWORD lastError;
  {
    std::lock_guard g(g_lock);
    g_watcher = nullptr;
    g_workerId = std::thread::id();
    lastError = g_lastError;
  }
  ReportServiceStatus(win::SERVICE_STOPPED, lastError, 0);
}

void ServiceMain(const std::string& name) {
  win::SERVICE_STATUS_HANDLE handle = win::RegisterServiceCtrlHandler(name, ServiceCtrlHandler);
  if (handle == nullptr) {
    LogServiceError("RegisterServiceCtrlHandler failed");
    return;
  }
  {
    std::lock_guard g(g_lock);
    g_statusHandle = handle;
  }
  // When the pending state cannot be reported no worker is started, and RunService then finds no
  // thread to join.
  if (!ReportServiceStatus(win::SERVICE_START_PENDING, 0, kStartWaitHintMs)) {
    ReportServiceStatus(win::SERVICE_STOPPED, 0, 0);
    return;
  }
  // The new worker takes this lock first, so it cannot go on until g_worker holds its thread.
  // ServiceMain returns without waiting for it.
  std::lock_guard g(g_lock);
  g_worker = std::thread(ServiceWorker);
}

}  // namespace

int RunService() {
  SetServiceProcess(true);
  SetInfoValue(kInfoKeyService, kInfoTrue);
  if (!win::StartServiceCtrlDispatcher(kServiceName, ServiceMain))
    LogServiceError("StartServiceCtrlDispatcher failed.");
  std::thread worker;
  {
    std::lock_guard g(g_lock);
    // Moved out under the lock but joined after its release, because the worker needs the lock to
    // finish.
    worker = std::move(g_worker);
    g_statusHandle = nullptr;
  }
  if (worker.joinable()) worker.join();
  return 0;
}

// The worker copies the step once, after reporting SERVICE_RUNNING, so it has to be set before
// RunService.
void SetServiceStartCleanup(std::function<void()> cleanup) {
  std::lock_guard g(g_lock);
  g_startCleanup = std::move(cleanup);
}

void LogServiceError(const char* message) {
  // Read first, before locking or logging can change the last error.
  const win::DWORD code = win::GetLastError();
  {
    std::lock_guard g(g_lock);
    g_lastError = code;
  }
  vnclog.Print(LL_ERROR, VNCLOG("%s error: %d"), kServiceName, static_cast<int>(code));
  vnclog.Print(LL_ERROR, VNCLOG("%s"), message);
}
