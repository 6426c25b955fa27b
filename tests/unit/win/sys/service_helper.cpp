// A service for the service-manager tests: "service_helper NAME" reports running, writes its
// environment to stderr, and stops on the manager's stop control; "service_helper NAME quick" ends
// at once after reporting stopped; "service_helper NAME stuck" reports stop-pending and never stops.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "win/core/LastError.h"
#include "win/sys/ServiceProcess.h"
#include "win/sys/Services.h"

extern char** environ;

namespace {

std::mutex lock;
std::condition_variable changed;
bool stopAsked = false;
win::SERVICE_STATUS_HANDLE status = nullptr;
std::thread worker;

void Report(win::DWORD state) {
  win::SERVICE_STATUS s;
  s.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == win::SERVICE_RUNNING ? win::SERVICE_ACCEPT_STOP : 0;
  win::SetServiceStatus(status, s);
  std::fprintf(stderr, "state %u\n", static_cast<unsigned>(state));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argc > 2 ? argv[2] : "";
  const bool dispatched = win::StartServiceCtrlDispatcher(argv[1], [&](const std::string& name) {
    status = win::RegisterServiceCtrlHandler(name, [&](win::DWORD control) {
      if (control != win::SERVICE_CONTROL_STOP) return;
      Report(win::SERVICE_STOP_PENDING);
      if (mode == "stuck") return;
      std::lock_guard g(lock);
      stopAsked = true;
      changed.notify_all();
    });
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(stderr, "env %s\n", *e);
    if (mode == "quick") {
      Report(win::SERVICE_STOPPED);
      return;
    }
    Report(win::SERVICE_RUNNING);
    worker = std::thread([] {
      std::unique_lock g(lock);
      changed.wait(g, [] { return stopAsked; });
      g.unlock();
      Report(win::SERVICE_STOPPED);
    });
  });
  if (worker.joinable()) worker.join();
  if (!dispatched) {
    std::fprintf(stderr, "no dispatcher %u\n", static_cast<unsigned>(win::GetLastError()));
    return 3;
  }
  return 0;
}
