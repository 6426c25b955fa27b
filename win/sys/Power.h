// Restart and power-off of the machine, and its boot configuration (the safe-mode option). For real
// they go through logind (polkit lets the active local user), or systemctl as root on systemd; under
// a root of its own (tests, portable roots) without a bus of its own, or while recording is forced,
// they are written to records under System32 instead. Safe mode has no counterpart on this system:
// only the record has a boot option.
#pragma once

#include <string>
#include <vector>

namespace win {

enum class PowerAction { Reboot, PowerOff };

// True when a power action would run for real here: recording is not forced, and the process has no
// root of its own or names a system bus of its own (DBUS_SYSTEM_BUS_ADDRESS: a test's logind double).
bool PowerActsForReal();
// Whether the action can be started now: always when recorded; for real when logind allows it without
// asking anyone, or as root on systemd with the machine's own root (systemctl).
bool CanInitiateSystemShutdown(PowerAction action);
// Whether a safe-mode boot option can be set: only in the record.
bool SafeBootAvailable();
// Forces recording for this process (tests set it; it cannot be switched off again once on).
void ForcePowerRecording();

// Restarts or powers off the machine; false when nothing could start it. Recorded: appends "reboot"
// or "poweroff" to System32/power.log.
bool InitiateSystemShutdown(PowerAction action);
// The recorded power actions of this root, oldest first.
std::vector<std::string> RecordedPowerActions();

// The boot configuration's option for the next boot (the "safeboot" value, e.g. "network"), kept in
// System32/bootcfg. Setting fails when the record cannot be written.
bool SetBootOption(const std::string& name, const std::string& value);
bool DeleteBootOption(const std::string& name);
std::string BootOption(const std::string& name);  // empty when unset

// How the running system was started: 0 normal, 1 safe mode, 2 safe mode with networking
// (GetSystemMetrics(SM_CLEANBOOT)); read from System32/bootmode, which a test writes to play a boot.
int CleanBootState();
bool SetCleanBootStateForTesting(int state);

}  // namespace win
