// The dispatcher: signals turned into controls on the calling thread, the service's main function on
// another; states reported into the supervisor's record (systemd follows the process by itself).
#include "win/sys/ServiceProcess.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "win/core/LastError.h"
#include "win/sys/RegKey.h"
#include "win/sys/ServiceRecord.h"
#include "win/sys/Services.h"

namespace win {

struct ServiceStatusTarget {
  std::string name;
  std::function<void(DWORD)> handler;
};

namespace {

std::mutex g_lock;
ServiceStatusTarget* g_target = nullptr;  // the dispatched service; guarded by g_lock
std::string g_dispatched;                 // its name while the dispatcher runs
std::atomic<bool> g_stopped{false};

}  // namespace

BOOL StartServiceCtrlDispatcher(const std::string& name, const std::function<void(const std::string&)>& serviceMain) {
  const char* started = std::getenv(kServiceNameVariable);
  if (started == nullptr || name != started || !ValidServiceName(name)) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  setsid();  // fails harmlessly when the manager made it a session leader already
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &controls, &previous);  // every thread started from here on inherits it
  ServiceStatusTarget target{name, {}};
  {
    std::lock_guard guard(g_lock);
    g_dispatched = name;
    g_target = &target;
  }
  g_stopped = false;
  std::atomic<bool> mainDone{false};
  std::thread main([&] {
    serviceMain(name);
    mainDone = true;
  });
  while (!(mainDone && g_stopped)) {
    timespec slice{0, 200 * 1000 * 1000};
    const int signal = sigtimedwait(&controls, nullptr, &slice);
    if (signal != SIGTERM && signal != SIGINT) continue;
    std::function<void(DWORD)> handler;
    {
      std::lock_guard guard(g_lock);
      handler = target.handler;
    }
    if (handler) handler(SERVICE_CONTROL_STOP);
    else if (mainDone) break;  // nothing registered to stop
  }
  main.join();
  {
    std::lock_guard guard(g_lock);
    g_target = nullptr;
    g_dispatched.clear();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const std::string& name, std::function<void(DWORD)> handler) {
  std::lock_guard guard(g_lock);
  if (g_target == nullptr || name != g_dispatched) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  g_target->handler = std::move(handler);
  return g_target;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::string name;
  {
    std::lock_guard guard(g_lock);
    if (handle != g_target) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    name = handle->name;
  }
  // The dispatcher ends on a stopped report even when the record cannot take it.
  if (status.dwCurrentState == SERVICE_STOPPED) g_stopped = true;
  if (ActiveServiceBackend() == ServiceBackend::Supervisor) {
    RegKey key;
    LONG rc = key.Open(HKEY_LOCAL_MACHINE, std::string(kServicesKey) + "\\" + name, KEY_SET_VALUE);
    if (rc == ERROR_SUCCESS) rc = key.SetDword(kServiceStateValue, status.dwCurrentState);
    if (rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace win
