// Restart and power-off of the machine, and its boot configuration (the safe-mode option). On the
// machine's own root folder with systemd they act for real (systemctl); under any other root (tests,
// portable roots) or while recording is forced they are written to records under System32 instead.
#pragma once

#include <string>
#include <vector>

namespace win {

enum class PowerAction { Reboot, PowerOff };

// True when a power action would run for real here: the layer's root is the machine's default root,
// systemd runs the host and recording is not forced. Everything else records.
bool PowerActsForReal();
// Forces recording for this process (tests set it; it cannot be switched off again once on).
void ForcePowerRecording();

// Restarts or powers off the machine. Recorded: appends "reboot" or "poweroff" to System32/power.log.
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
