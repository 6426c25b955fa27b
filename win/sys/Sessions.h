// Windows sessions: the machine's from logind (seat0's active session is the console), or a table
// under the root folder (sessions/table) that tests write, which then stands for the machine.
// A process's session is HALVEK_SESSION from its environment (set for processes started into a session),
// else the console session; without a table or logind there is one console session, 1, with no user known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

namespace win {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;  // what the console query gives when no session is attached
constexpr DWORD kDefaultSession = 1;
constexpr std::size_t kMaxSessions = 1024;

struct SessionEntry {
  DWORD id = 0;
  bool hasUser = false;  // someone is logged on
  std::uint32_t uid = 0;
  std::string user;      // account name: letters, digits, '.', '_', '-'
  std::string display = {};  // its X display (":0", "host:1.0"); empty when it has none
  std::string xauthority = {};  // the display's authority file where known (logind's console session)
};

struct SessionTable {
  DWORD console = kNoConsoleSession;
  std::vector<SessionEntry> sessions;
};

// 0; 2 when there is neither a table nor logind; 1015 when the table is corrupt or written by another
// account than root or the caller. Without a table, logind's sessions (those with a session number).
DWORD ReadSessionTable(SessionTable& table);
// Whether the sessions come from logind (there is no table and logind answers).
bool SessionsFromLogind();
// Atomic; also makes each session's folder. 87 for a duplicate id or a bad user name.
DWORD WriteSessionTable(const SessionTable& table);

DWORD WTSGetActiveConsoleSessionId();
// FALSE with last error 87 for no such process, 5 when its environment cannot be read.
BOOL ProcessIdToSessionId(DWORD pid, DWORD* session);
DWORD CurrentSessionId();
// Whether the process keeps its sessions under the same root folder as this one (the same
// HALVEK_ROOT, or none in both): session numbers of different roots are unrelated.
bool ProcessSharesRoot(DWORD pid);
// The session's entry when the table lists it with a logged-on user.
bool QuerySessionUser(DWORD session, SessionEntry& entry);

// The session's lock state (the logon screen is shown). With logind: LockSession/UnlockSession, and the
// state is the session's LockedHint. With a table: a file "locked" in the session's folder, believed
// when it belongs to root, to the session's user or to the caller. Any account may lock; unlocking
// needs the file's owner or root (the folder is shared with the sticky bit). With neither: the
// caller's session through `loginctl lock-session`, else `xdg-screensaver lock` (each bounded),
// 50 when none acts; the state is then not known and reads unlocked.
DWORD SetSessionLocked(DWORD session, bool locked);
bool IsSessionLocked(DWORD session);
// Logs the session's user off: logind's TerminateSession. 50 without logind (a test's table or
// neither: nothing here can end a session).
DWORD LogoffSession(DWORD session);

// root/sessions/<id>: the session's own objects (mutexes, window sockets); made on demand, shared by accounts.
std::string SessionFolderPath(DWORD session);
DWORD EnsureSessionFolder(DWORD session, std::string& path);

}  // namespace win
