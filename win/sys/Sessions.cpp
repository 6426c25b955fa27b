// The session table: its text form ("console N" and "session ID UID NAME [DISPLAY]" lines), the same
// table built from logind's sessions, and session lookups.
#include "win/sys/Sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <set>
#include <sstream>

#include "win/sys/Logind.h"
#include "win/sys/Process.h"
#include "win/sys/SysErrors.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {

constexpr std::size_t kMaxTableSize = 64 * 1024;
constexpr std::size_t kMaxEnvironSize = 1 << 20;
constexpr std::size_t kMaxUserName = 64;
constexpr std::size_t kMaxDisplayName = 64;

std::string TablePath() { return sys::RootPath() + "/sessions/table"; }

// Ten digits at most keep the 64-bit sum from overflowing, so the range test below sees the true
// value: "4294967294" passes, while "4294967295" and "9999999999" are refused. A sign, a blank or
// empty text fails too, and out is written only on success.
bool ParseNumber(std::string_view text, DWORD& out) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFEu) return false;
  out = static_cast<DWORD>(v);
  return true;
}

// The name has to stay one word of a table line, so blanks are refused. "-" alone is refused
// because the table writes it where a session has no user.
bool ValidUser(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserName || name == "-") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An X display name: [host]:number[.screen].
bool ValidDisplay(std::string_view name) {
  // The last colon splits host from number. For ":0.1" the host is empty and "0.1" is left for the
  // digit loop; "host:" fails because nothing follows the colon.
  const std::size_t colon = name.rfind(':');
  if (name.size() > kMaxDisplayName || colon == std::string_view::npos || colon + 1 == name.size()) return false;
  for (char c : name.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  bool dot = false;
  for (char c : name.substr(colon + 1)) {
    // Only the first dot is taken here; a second one falls to the digit test and is refused, as in
    // ":0.1.2".
    if (c == '.' && !dot) {
      dot = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return name.back() != '.';
}

// The table is reset first and filled line by line, so after an error it may hold the sessions
// read so far; callers use it only on ERROR_SUCCESS.
DWORD ParseTable(const std::string& text, SessionTable& table) {
  table = SessionTable{};
  std::istringstream lines(text);
  std::string line;
  std::set<DWORD> ids;
  bool consoleSeen = false;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind, a, b, c, display, extra;
    // Words that are not there leave their strings empty, so the emptiness tests below count the
    // words: b empty means console has at most one value, c filled means session has at least
    // three, and extra catches a sixth word.
    words >> kind >> a >> b >> c >> display >> extra;
    if (!extra.empty()) return ERROR_REGISTRY_CORRUPT;
    if (kind == "console" && b.empty() && !consoleSeen) {
      consoleSeen = true;
      // "none" leaves table.console as SessionTable{} set it, yet still counts as the one console
      // line allowed.
      if (a == "none") continue;
      if (!ParseNumber(a, table.console)) return ERROR_REGISTRY_CORRUPT;
    } else if (kind == "session" && !c.empty()) {
      SessionEntry e;
      // The insert both records the id and detects a duplicate, so each id names one session in
      // the table.
      if (!ParseNumber(a, e.id) || !ids.insert(e.id).second || ids.size() > kMaxSessions) return ERROR_REGISTRY_CORRUPT;
      // Only "- -" stands for no user. A single dash enters the block and fails there, in
      // ParseNumber as the uid or in ValidUser as the name.
      if (b != "-" || c != "-") {
        DWORD uid = 0;
        if (!ParseNumber(b, uid) || !ValidUser(c)) return ERROR_REGISTRY_CORRUPT;
        e.hasUser = true;
        e.uid = uid;
        e.user = c;
      }
      if (!display.empty() && !ValidDisplay(display)) return ERROR_REGISTRY_CORRUPT;
      e.display = display;
      table.sessions.push_back(std::move(e));
    } else {
      return ERROR_REGISTRY_CORRUPT;
    }
  }
  // The console line is required: an empty file, or one with session lines alone, is corrupt.
  return consoleSeen ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

// The session named by a HALVEK_SESSION=... entry of an environment block ("\0"-separated).
bool SessionFromEnviron(std::string_view block, DWORD& session) {
  constexpr std::string_view kKey = "HALVEK_SESSION=";
  while (!block.empty()) {
    const std::size_t end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    // The first matching entry decides, even when its value is not a number; the caller then falls
    // back to DefaultSession.
    if (entry.substr(0, kKey.size()) == kKey) return ParseNumber(entry.substr(kKey.size()), session);
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return false;
}

// The value of NAME=... in an environment block.
std::string EnvironValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const std::size_t end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    // The size test comes first so that the index of '=' lies inside the entry. Comparing that
    // character keeps a longer variable name with the same beginning from matching.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return {};
}

bool RegularFile(const std::string& path) {
  struct stat st {};
  // A relative path is refused because it would be resolved against this process's working folder,
  // not that of the process it was read from. stat follows links, so a link to a regular file
  // passes.
  return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The authority file of an X server serving the display: its "-auth FILE" argument.
std::string ServerAuthority(const std::string& display) {
  const std::size_t colon = display.rfind(':');
  if (colon != 0) return {};  // only local displays have their server here
  // The screen is cut off, as the server's argument names the display alone: for ":0.1" the dot is
  // at 2, so one character is kept, giving ":0". Without a dot, npos - 1 is a huge count and
  // substr stops at the end of the text.
  const std::string number = ":" + display.substr(1, display.find('.') - 1);
  constexpr int kMaxProcesses = 65536;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  std::string found;
  int seen = 0;
  while (const dirent* d = readdir(proc)) {
    if (++seen > kMaxProcesses) break;
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::string cmdline;
    if (sys::ReadFileBounded(std::string("/proc/") + d->d_name + "/cmdline", 16 * 1024, cmdline) != ERROR_SUCCESS)
      continue;
    std::vector<std::string_view> args;
    // The views point into cmdline, which lives for this round of the directory loop only. Each
    // argument ends in a NUL, so after the last one rest is empty and no blank argument is added.
    for (std::string_view rest = cmdline; !rest.empty();) {
      const std::size_t end = rest.find('\0');
      args.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    bool ours = false;
    std::string_view auth;
    // Starts after the program's own name. The display and "-auth" may come in either order, so
    // the whole list is read before deciding.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == number) ours = true;
      if (args[i] == "-auth" && i + 1 < args.size()) auth = args[i + 1];
    }
    if (ours && !auth.empty() && RegularFile(std::string(auth))) {
      found = auth;
      break;
    }
  }
  closedir(proc);
  return found;
}

// Where the session's X clients find their authority: the session leader's XAUTHORITY, else the X
// server's own file. Empty when neither is known (the user's ~/.Xauthority is tried by the caller).
std::string SessionAuthority(const logind::Session& s) {
  if (s.display.empty()) return {};
  // The leader's environment comes first, since it shows what the session's own clients were
  // given; an unreadable block or a value that is no regular file falls through to the server
  // search.
  if (s.leader != 0) {
    std::string block;
    if (sys::ReadFileBounded("/proc/" + std::to_string(s.leader) + "/environ", kMaxEnvironSize, block) ==
        ERROR_SUCCESS) {
      const std::string value = EnvironValue(block, "XAUTHORITY");
      if (RegularFile(value)) return value;
    }
  }
  return ServerAuthority(s.display);
}

DWORD LogindTable(SessionTable& table) {
  table = SessionTable{};
  std::vector<logind::Session> sessions;
  std::string active;
  // Both answers are needed. ERROR_FILE_NOT_FOUND tells WTSGetActiveConsoleSessionId that no table
  // is known, which it turns into the default session.
  if (!logind::ActiveSessionId(active) || !logind::ListSessions(sessions)) return ERROR_FILE_NOT_FOUND;
  for (const logind::Session& s : sessions) {
    SessionEntry e;
    // Sessions whose id gives no number, and those beyond the limit, are left out; unlike in
    // ParseTable, they do not fail the whole table.
    if (!logind::SessionNumber(s.id, e.id) || table.sessions.size() >= kMaxSessions) continue;
    if (s.state == "closing") continue;
    // A name the text form could not hold leaves the session listed but without a user, so
    // QuerySessionUser does not find it.
    e.hasUser = ValidUser(s.user);
    if (e.hasUser) {
      e.uid = s.uid;
      e.user = s.user;
    }
    if (ValidDisplay(s.display)) {
      e.display = s.display;
      // The authority is looked for where the service places its child: the console's session.
      if (s.id == active) e.xauthority = SessionAuthority(s);
    }
    // Reached only for sessions that were kept: if the active one was skipped above, console keeps
    // the value SessionTable{} gave it.
    if (s.id == active) table.console = e.id;
    table.sessions.push_back(std::move(e));
  }
  return ERROR_SUCCESS;
}

bool TableFileExists() {
  struct stat st {};
  // Only ENOENT means there is no table. Any other error counts as a table, so an unreadable one
  // is not silently replaced by logind; lstat makes a dangling link count as well.
  return lstat(TablePath().c_str(), &st) == 0 || errno != ENOENT;
}

constexpr DWORD kLockerWaitMs = 5000;

// A locking program run without a shell and waited for a bounded time: whether it said it acted.
bool RunLocker(const char* program, std::vector<std::string> args) {
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  ProcessStart start;
  start.program = program;
  start.args = std::move(args);
  start.stdinFd = start.stdoutFd = start.stderrFd = devNull;
  Process locker;
  const DWORD rc = locker.Start(start);
  if (devNull >= 0) close(devNull);
  if (rc != ERROR_SUCCESS) return false;
  // A locker that outlasts the wait is ended and counts as not having acted, so the caller can go
  // on to the next one.
  if (locker.Wait(kLockerWaitMs) != WAIT_OBJECT_0) {
    locker.Terminate(1);
    return false;
  }
  DWORD code = 1;
  return locker.GetExitCode(&code) && code == 0;
}

// Logind does not answer: loginctl (another login manager behind it), then the desktop's own locker.
// Neither acting is a failure; nothing here pretends the screen is locked.
DWORD LockWithoutLogind(bool locked) {
  if (!locked) return RunLocker("loginctl", {"unlock-session"}) ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
  // The second program runs only when the first fails, so a caller may wait for two time limits,
  // about 10 seconds.
  if (RunLocker("loginctl", {"lock-session"}) || RunLocker("xdg-screensaver", {"lock"})) return ERROR_SUCCESS;
  return ERROR_NOT_SUPPORTED;
}

// Used for a process whose environment names no valid session: the console's session, or
// kDefaultSession when there is no console.
DWORD DefaultSession() {
  const DWORD console = WTSGetActiveConsoleSessionId();
  return console == kNoConsoleSession ? kDefaultSession : console;
}

}  // namespace

DWORD ReadSessionTable(SessionTable& table) {
  table = SessionTable{};
  const std::string path = TablePath();
  struct stat st {};
  // The file wins over logind, which is asked only when the file is absent. lstat does not follow
  // links, so a link in the table's place fails the regular-file test below.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return ErrorFromErrno(errno);
    return logind::BusAllowed() ? LogindTable(table) : ERROR_FILE_NOT_FOUND;
  }
  // Anyone may create files in the shared folder; only root's or the caller's own table counts.
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != sys::FsUid())) return ERROR_REGISTRY_CORRUPT;
  std::string text;
  if (DWORD rc = sys::ReadFileBounded(path, kMaxTableSize, text); rc != ERROR_SUCCESS) return rc;
  return ParseTable(text, table);
}

bool SessionsFromLogind() { return !TableFileExists() && logind::BusAllowed() && logind::Available(); }

DWORD WriteSessionTable(const SessionTable& table) {
  if (table.sessions.size() > kMaxSessions) return ERROR_INVALID_PARAMETER;
  // The whole text is built and checked in memory before any folder is touched, so a refused table
  // leaves the disk as it was.
  std::ostringstream out;
  out << "# Halvek session table\n";
  if (table.console == kNoConsoleSession) {
    out << "console none\n";
  } else {
    out << "console " << table.console << "\n";
  }
  std::set<DWORD> ids;
  for (const SessionEntry& e : table.sessions) {
    // kNoConsoleSession is refused as an id because it already means that no session has the
    // console.
    if (e.id == kNoConsoleSession || !ids.insert(e.id).second) return ERROR_INVALID_PARAMETER;
    if (e.hasUser && !ValidUser(e.user)) return ERROR_INVALID_PARAMETER;
    if (!e.display.empty() && !ValidDisplay(e.display)) return ERROR_INVALID_PARAMETER;
    if (e.hasUser) {
      out << "session " << e.id << " " << e.uid << " " << e.user;
    } else {
      out << "session " << e.id << " - -";
    }
    // The display is the optional fifth word ParseTable reads, as in "session 2 1000 user :0". The
    // xauthority field has no place in this form and is not kept.
    out << (e.display.empty() ? "" : " " + e.display) << "\n";
  }
  const std::string folder = sys::RootPath() + "/sessions";
  if (DWORD rc = sys::EnsureSharedFolder(folder); rc != ERROR_SUCCESS) return rc;
  // The folders are made before the table is replaced, so a reader that finds a session in the new
  // table also finds its folder. A failure here leaves the old table in force.
  for (const SessionEntry& e : table.sessions) {
    std::string path;
    if (DWORD rc = EnsureSessionFolder(e.id, path); rc != ERROR_SUCCESS) return rc;
  }
  return sys::WriteFileAtomic(folder, "table", out.str(), 0644);
}

DWORD WTSGetActiveConsoleSessionId() {
  // Asked often (every process's own session): logind's answer alone, without the whole table.
  if (!TableFileExists() && logind::BusAllowed()) {
    std::string active;
    DWORD number = 0;
    // An active session whose id gives no number means no console. Only when logind gives no
    // active session does the call go on to the table below.
    if (logind::ActiveSessionId(active)) return logind::SessionNumber(active, number) ? number : kNoConsoleSession;
  }
  SessionTable table;
  const DWORD rc = ReadSessionTable(table);
  // With no table to be had, the default session is taken as the console; a table that exists but
  // cannot be read or parsed gives no console instead.
  if (rc == ERROR_FILE_NOT_FOUND) return kDefaultSession;
  if (rc != ERROR_SUCCESS) return kNoConsoleSession;
  return table.console;
}

BOOL ProcessIdToSessionId(DWORD pid, DWORD* session) {
  if (!session) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD found = 0;
  if (pid == static_cast<DWORD>(getpid())) {
    // Our own environment as it is now, not as it was at start.
    const char* value = std::getenv("HALVEK_SESSION");
    *session = value && ParseNumber(value, found) ? found : DefaultSession();
    return TRUE;
  }
  std::string block;
  const DWORD rc = sys::ReadFileBounded("/proc/" + std::to_string(pid) + "/environ", kMaxEnvironSize, block);
  if (rc != ERROR_SUCCESS) {
    // A process that has ended, or any failure but a denied read, is reported as a bad pid.
    SetLastError(rc == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *session = SessionFromEnviron(block, found) ? found : DefaultSession();
  return TRUE;
}

// Compares HALVEK_ROOT as text, so two spellings of one folder differ, while an unset variable
// equals an empty one. A process whose environment cannot be read counts as not sharing.
bool ProcessSharesRoot(DWORD pid) {
  const char* own = std::getenv("HALVEK_ROOT");
  const std::string_view mine = own != nullptr ? own : "";
  if (pid == static_cast<DWORD>(getpid())) return true;
  std::string block;
  if (sys::ReadFileBounded("/proc/" + std::to_string(pid) + "/environ", kMaxEnvironSize, block) != ERROR_SUCCESS)
    return false;
  constexpr std::string_view kKey = "HALVEK_ROOT=";
  std::string_view rest = block, theirs;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.substr(0, kKey.size()) == kKey) {
      theirs = entry.substr(kKey.size());  // the first, as getenv finds it
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return theirs == mine;
}

DWORD CurrentSessionId() {
  DWORD session = kDefaultSession;
  // The result can be ignored: for the own pid and a non-null pointer the call succeeds.
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &session);
  return session;
}

bool QuerySessionUser(DWORD session, SessionEntry& entry) {
  SessionTable table;
  if (ReadSessionTable(table) != ERROR_SUCCESS) return false;
  for (const SessionEntry& e : table.sessions) {
    if (e.id == session && e.hasUser) {
      entry = e;
      return true;
    }
  }
  return false;
}

DWORD LogoffSession(DWORD session) {
  if (SessionsFromLogind()) return logind::TerminateSession(logind::SessionIdOf(session));
  return ERROR_NOT_SUPPORTED;
}

DWORD SetSessionLocked(DWORD session, bool locked) {
  // Logind takes the request when it supplies the sessions. With neither it nor a table file, the
  // locker programs are tried; with a table, the lock is a "locked" file in the session's folder.
  if (SessionsFromLogind()) return logind::LockSession(logind::SessionIdOf(session), locked);
  if (!TableFileExists()) return LockWithoutLogind(locked);  // only a test's table has the flag
  std::string folder;
  if (DWORD rc = EnsureSessionFolder(session, folder); rc != ERROR_SUCCESS) return rc;
  const std::string path = folder + "/locked";
  if (locked) {
    struct stat st {};
    // A flag already there from root or the caller is kept, so locking twice succeeds without a
    // write.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == sys::FsUid())) {
      return ERROR_SUCCESS;
    }
    // A file of another account (or anything else there) is not ours to keep.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return ErrorFromErrno(errno);
    return sys::WriteFileAtomic(folder, "locked", "locked\n", 0644);
  }
  // A flag that is already gone counts as unlocked.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

bool IsSessionLocked(DWORD session) {
  if (SessionsFromLogind()) {
    logind::Session s;
    return logind::GetSession(logind::SessionIdOf(session), s) && s.locked;
  }
  struct stat st {};
  if (lstat((SessionFolderPath(session) + "/locked").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid == 0 || st.st_uid == sys::FsUid()) return true;
  SessionEntry user;
  // Besides root and the caller, the session's own user may have set the flag; a file from another
  // account does not count as a lock.
  return QuerySessionUser(session, user) && user.uid == st.st_uid;
}

std::string SessionFolderPath(DWORD session) { return sys::RootPath() + "/sessions/" + std::to_string(session); }

DWORD EnsureSessionFolder(DWORD session, std::string& path) {
  path = SessionFolderPath(session);
  // The parent has to exist before the session's own folder. path is filled in even when this
  // fails.
  if (DWORD rc = sys::EnsureSharedFolder(sys::RootPath() + "/sessions"); rc != ERROR_SUCCESS) return rc;
  return sys::EnsureSharedFolder(path);
}

}  // namespace win
