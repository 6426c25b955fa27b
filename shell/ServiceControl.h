// The service "Orvane": its process (RunService and the worker that runs the session watcher), its
// installation and removal through the layer's service manager, the unattended-access switch, and
// the start-up entry of the user's session.
#pragma once

#include <functional>
#include <string>

#include "win/types.h"

constexpr char kServiceName[] = "Orvane";
constexpr char kServiceDisplayName[] = "Orvane Remote Control";
constexpr char kServiceCaption[] = "Orvane";

// Mode "service": the service process. 0.
int RunService();
// Mode "halveksvc": unattended access on or off. 0 on success; 1 not elevated, 2 no fixed
// password, 3 the service could not be installed, 4 it did not start.
int SwitchServiceMode(bool on);
// Modes "install" (with messages) and "sinstall" (silent). 0 on success, 1 on failure.
int InstallService(bool silent);
// Mode "remove": stops the service (waiting a bounded time while it stops) and deletes it. 0.
int RemoveService();
// "Already running" counts as started.
bool StartServiceNow();
bool IsServiceInstalled();
// The service switch for the settings: directly when the process is elevated (done runs before the
// return), else the program itself run elevated through pkexec and watched beside the main window's
// messages for up to 120 s; done(true) once it gave 0. A refusal shows its box in this session
// (ElevatedSwitchBox). False when nothing was started (a switch still pending; pkexec not startable,
// with the box of string 3004): done does not run then. An elevated switch started for a user by
// pkexec or sudo takes that user's settings (PKEXEC_UID, SUDO_UID); under pkexec it leaves its box
// to the program that asked.
bool RunServiceSwitchElevated(bool on, std::function<void(bool)> done);
// The box of an elevated switch's exit code: 0 none, 2 the fixed-password box, 3 install, 4 start,
// anything else (1, a prompt dismissed or refused: pkexec's 126 and 127) string 3004.
win::UINT ElevatedSwitchBox(win::DWORD code);
// RunServiceSwitchElevated's road for a process that is not elevated.
bool StartServiceSwitchElevated(bool on, std::function<void(bool)> done);
bool ServiceSwitchPending();
// Ends a pending switch without an answer (its pkexec prompt too); at shut-down.
void EndServiceSwitch();
// True: elevation is asked later.
bool CanInstallService();

// The process that is removing the service now (RemoveService marks itself), or 0. The watcher
// lets such a child finish before it ends it.
win::DWORD ServiceRemovalBy();

// The step the worker runs before the watcher (the safe-mode clean-up); none by default.
void SetServiceStartCleanup(std::function<void()> cleanup);

// Writes an error to the log ("Orvane error: %d" with the last error, and the message).
void LogServiceError(const char* message);

// The start-up entry: "Orvane.desktop" in the user's autostart folder ($XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart), starting the program's own file.
std::string StartupShortcutPath();
bool IsStartupShortcutPresent();
bool CreateStartupShortcut();
bool DeleteStartupShortcut();
// A shortcut can be made there; a test shortcut is removed again only when none existed.
bool CanWriteStartupFolder();

// Start mode of the server (vncServerHost): 2 service installed, 1 start-up entry, 0 neither; and
// its setter (0 or 3: no entry, service off; 1: entry, service off; 2: no entry, service on, and
// outside service mode the box of string 3007 and WM_QUIT). Nothing is removed before the new mode
// is in force: the entry goes only once the service is on, and is made or removed only once the
// service is off. done(applied) runs on the calling thread once the mode is in force or refused (at
// once unless the service is switched through pkexec).
int CurrentStartMode();
void ApplyStartMode(int mode, std::function<void(bool)> done);
// The same without an answer to wait for: true when the mode is in force on return.
bool ApplyStartMode(int mode);
