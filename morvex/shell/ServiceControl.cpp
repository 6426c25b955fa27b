/*
 * Answers the service modes on a platform that has no service: every call writes an error line to
 * the log, changes nothing else and returns a fixed code.
 */
#include "morvex/shell/ServiceControl.h"

#include "morvex/vncLog.h"

int RunService() {
  vnclog.Print(LL_ERROR, VNCLOG("service: the Windows service is not built on this platform"));
  return 0;
}

int SwitchServiceMode(bool on) {
  if (!on) {
    // No service can have been installed, so there is nothing to remove.
    vnclog.Print(LL_ERROR, VNCLOG("service: unattended access off: no service is built on this platform"));
    return 0;
  }
  vnclog.Print(LL_ERROR, VNCLOG("service: unattended access on: the service is not built on this platform"));
  // The code for a service that could not be installed, while switching off gives 0.
  return 3;
}

int InstallService(bool silent) {
  // The silent flag changes only the log text; the result is 1 either way.
  vnclog.Print(LL_ERROR, VNCLOG("service: install%s: the service is not built on this platform"),
               silent ? " (silent)" : "");
  return 1;
}

int RemoveService() {
  vnclog.Print(LL_ERROR, VNCLOG("service: remove: the service is not built on this platform"));
  return 0;
}
