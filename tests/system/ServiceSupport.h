// The service of the program under test, ended whole: nothing it started outlives the test.
#pragma once

#include <signal.h>

#include "win/sys/ProcessList.h"
#include "win/sys/Services.h"

namespace systest {

// Stops the supervised "Orvane" service (so it starts no new copy), kills its copies, then it.
inline void KillOrvaneService() {
  win::ServiceInfo info;
  if (auto m = win::OpenSupervisor(); m->Query("Orvane", info) == 0 && info.pid != 0) {
    kill(static_cast<pid_t>(info.pid), SIGSTOP);
    for (const win::ProcessEntry& e : win::EnumProcesses())
      if (e.parentPid == info.pid) kill(static_cast<pid_t>(e.pid), SIGKILL);
    kill(static_cast<pid_t>(info.pid), SIGKILL);
  }
}

}  // namespace systest
