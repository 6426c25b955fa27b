// Switching the served machine's desktop background off for a session and on again: the
// wallpaper, and the shell's Active Desktop where there is one.
#pragma once

#include <atomic>

// Set when HideDesktop turned Active Desktop off, so that RestoreDesktop turns it on again.
extern std::atomic<bool> g_activeDesktopWasOn;

// In service mode both act as the user logged on at the console. True when the wallpaper changed.
bool HideDesktop();
bool RestoreDesktop();  // the user's own wallpaper back
// At the program's start: a background a crashed run left hidden is put back.
void RestoreDesktopLeftHidden();

// The shell's Active Desktop; without a shell (GetShellVersion 0) nothing is switched.
bool DisableActiveDesktop();  // true when it was on and is now off
void EnableActiveDesktop();
bool SetActiveDesktop(bool on);  // true when applied
bool IsActiveDesktopOn();
// (major << 16) | minor of the shell library, 0 when there is none.
unsigned GetShellVersion();
