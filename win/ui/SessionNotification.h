// Session-change notices for windows (WTSRegisterSessionNotification): where the sessions come from
// logind, its signals become WM_WTSSESSION_CHANGE posted to each registered window, with the change
// in wParam and the session number in lParam. With a test's session table there are none.
#pragma once

#include "win/types.h"
#include "win/ui/Messages.h"

namespace win {

constexpr WPARAM WTS_CONSOLE_CONNECT = 1, WTS_CONSOLE_DISCONNECT = 2, WTS_SESSION_LOGON = 5,
                 WTS_SESSION_LOGOFF = 6, WTS_SESSION_LOCK = 7, WTS_SESSION_UNLOCK = 8;
constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0, NOTIFY_FOR_ALL_SESSIONS = 1;

// This session only: its console connect and disconnect (seat0's active session becomes it or
// leaves it), its lock and unlock, its log-off. All sessions: every session's notices.
BOOL WTSRegisterSessionNotification(HWND hwnd, DWORD flags);
BOOL WTSUnRegisterSessionNotification(HWND hwnd);

}  // namespace win
