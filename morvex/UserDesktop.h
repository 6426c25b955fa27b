// The interactive user, tokens, impersonation and the input desktop, for code that runs in the
// interactive program, in the service and in the service's session child alike.
//
// A thread "runs as SYSTEM" while its file-system identity is root's. Impersonation is per thread:
// BeginUserImpersonation and EndImpersonation are called in pairs on one thread around an access
// to HKEY_CURRENT_USER, user folders or the user's clipboard.
#pragma once

#include <cstddef>
#include <string>

#include "win/sys/Desktops.h"
#include "win/sys/Tokens.h"
#include "win/types.h"

// The user name of the calling thread's identity; false on an error other than "not logged on".
// In service mode, while this process's session has no logged-on user, the thread stops
// impersonating and the name is empty.
bool GetCurrentUserName(char* buffer, std::size_t size);
// The same; outside service mode an empty name becomes "Default".
bool GetLoggedOnUserName(char* buffer, std::size_t size);

// Per thread, in service mode only: act as the console user (true when it now does), and back.
bool BeginUserImpersonation();
void EndImpersonation();
// The calling thread impersonates through BeginUserImpersonation.
bool IsImpersonating();
// Makes the three above the look-ups' impersonation (morvex/uiHelpers.h SetUserImpersonation).
void InstallUserImpersonation();

// The calling thread acts as the user token taken from a process; without one, in service mode,
// as the console session's user of this moment.
bool ImpersonateConsoleUser();
// Service mode only (else true): the thread reverts to itself and, for a non-zero pid, that
// process's user becomes the stored token.
bool TakeUserTokenFromProcess(win::DWORD pid);
// In service mode the token of this process's session user, else this process's: 2, or 0 on failure.
int OpenUserToken(win::Token* token);
bool IsUserAdmin();
bool IsProcessElevated();

// Starts the program's own file as "<path>" -halvekvisor <ID> as the user of this process's
// session, in that session. The ID keeps its digits and one leading '#', at most 20 characters;
// with nothing left it fails. True when the process started.
bool HalvekLaunchVisor(const std::string& partnerId);
// The program HalvekLaunchVisor starts; empty (the default) is this process's own file.
void SetVisorProgram(const std::string& path);

// The thread's desktop has the input desktop's name (a busy input desktop counts as the same).
bool IsThreadOnInputDesktop(bool quiet);
// The named desktop, or the input desktop for none, becomes the thread's desktop.
bool SelectDesktop(const char* name, bool quiet);
// Makes desktop the thread's desktop and closes the previous one when it differs.
bool SelectHDESK(win::HDESK desktop);
// The input desktop cannot be opened or is not "Default": the logon screen is shown.
bool IsInputDesktopSecure();

// From a short thread on "Winlogon": WM_HOTKEY (0, Ctrl+Alt and Delete) to every top-level window
// of this process. Returns once it was posted; false when the logon desktop could not be selected.
bool SimulateCtrlAltDel();
// The chord typed on the display, where the desktop's own handler (its log-out or lock dialog)
// takes it: Delete pressed and released, Control and Alt pressed around it only where they are up.
void InjectCtrlAltDel();
// Locks this process's session.
bool LockWorkstation();

// Posts to the window of class "Orvane Tray Icon"; false when there is none.
bool PostToTray(win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
// Posts "Morvex.AddClient.Message" (1111, 1111) to the tray window; without one shows the warning
// that no instance could be contacted and gives false.
bool PostAddClientToTray();
