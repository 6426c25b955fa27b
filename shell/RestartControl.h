// The served machine's restart for the technician: normal or into safe mode with networking, with a
// one-time reconnect code, and the safe-mode clean-up at the service's start. Restart, power-off and
// the boot option go through the layer (recorded unless it acts on the real machine).
#pragma once

#include <string>

namespace restart {

inline constexpr const char* kMarkerFile = "modo-seguro.dat";
inline constexpr const char* kSafeBootKey = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\Orvane";
inline constexpr const char* kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr const char* kRunOnceValue = "HalvekReconectar";
inline constexpr unsigned kRebootDelayMs = 4000;

// 0 restart started (code holds the one-time code in service mode, else it stays empty), 1 not in
// Lumaro mode, 2 safe mode needs the service, 3 failure: also safe mode where the system has none and
// a restart that nothing here may start (nothing is left changed).
int RequestReboot(bool safeMode, std::string& code);
// At the service's start: a pending safe-mode boot option is removed; outside safe mode also the
// safe-mode service entry and the marker.
void SafeBootCleanup();
// The boot-option program's two uses (" /set {current} safeboot network", " /deletevalue {current}
// safeboot"); true when it succeeded. Anything else fails.
bool RunBcdedit(const std::string& arguments);
// Tests: waits at most limitMs (real time) until no restart thread runs.
bool WaitRebootThreads(unsigned limitMs);

}  // namespace restart
