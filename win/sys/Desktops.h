// Desktops of the interactive window station: "Default" (the user's) and "Winlogon" (the logon
// screen). The input desktop is "Winlogon" while this process's session is locked (SetSessionLocked
// in win/sys/Sessions.h), else "Default". Each thread has a desktop of its own, "Default" at first;
// it names where the thread's capture and input belong, windows are not moved by it.
#pragma once

#include "win/types.h"

namespace win {

struct DesktopObject;
using HDESK = DesktopObject*;

constexpr DWORD DESKTOP_READOBJECTS = 0x0001;
constexpr DWORD DESKTOP_CREATEWINDOW = 0x0002;
constexpr DWORD DESKTOP_WRITEOBJECTS = 0x0080;
constexpr DWORD DESKTOP_SWITCHDESKTOP = 0x0100;
constexpr DWORD GENERIC_ALL_DESKTOP = 0x01FF;
constexpr int UOI_NAME = 2;

// Only a thread acting as root may open "Winlogon" (5 otherwise); another name gives 2. A null or
// empty name fails with 87. Names are matched without regard to case.
HDESK OpenDesktop(const char* name, DWORD flags, BOOL inherit, DWORD access);
// The desktop that receives input now.
HDESK OpenInputDesktop(DWORD flags, BOOL inherit, DWORD access);
// FALSE with 170 while it is some thread's desktop, 6 for an unknown handle. The thread's first
// desktop (from GetThreadDesktop before any SetThreadDesktop) needs no closing; closing it does nothing.
BOOL CloseDesktop(HDESK desktop);
// The calling thread's desktop for its own id; another thread's is not known here (87).
HDESK GetThreadDesktop(DWORD threadId);
BOOL SetThreadDesktop(HDESK desktop);
// UOI_NAME: the name with its zero; FALSE with 122 (and *needed) when it does not fit.
BOOL GetUserObjectInformation(HDESK desktop, int index, void* info, DWORD length, DWORD* needed);
// Locks this process's session: the input desktop becomes "Winlogon" until it is unlocked.
BOOL LockWorkStation();

}  // namespace win
