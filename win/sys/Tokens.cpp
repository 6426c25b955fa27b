// Tokens over account ids. Impersonation uses setfsuid/setfsgid and the raw setgroups system call:
// the C library's setgroups changes every thread of the process, the system call only the caller.
#include "win/sys/Tokens.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>

#include "win/core/LastError.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysErrors.h"
#include "win/sys/SysFiles.h"

// Represents a Windows logon token as a user id, group id, supplementary groups and name, drawn
// from the account database, /proc or the session table. ImpersonateLoggedOnUser records the
// thread's own identity in the thread-local t_self and then switches its file-system ids and
// groups; RevertToSelf restores them, so both must run on the same thread. While t_self.saved is
// set, OpenThreadToken hands out the acting token and OpenProcessToken takes its groups from the
// saved identity. The BOOL functions report failure through the last error, whereas
// CreateProcessAsUser returns its code directly.
extern char** environ;

namespace win {

namespace {

constexpr int kMaxGroups = 256;
constexpr std::size_t kMaxStatusSize = 64 * 1024;

struct Account {
  bool found = false;
  std::string name, home, shell;
  gid_t gid = 0;
};

Account LookUpAccount(std::uint32_t uid) {
  Account account;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{}, *found = nullptr;
  // An unknown uid is not an error to getpwuid_r: it returns 0 with a null result, so both are
  // tested.
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return account;
  account.found = true;
  // The passwd fields point into buf, which goes away on return, so they are copied into strings.
  account.name = pw.pw_name ? pw.pw_name : "";
  account.home = pw.pw_dir ? pw.pw_dir : "";
  account.shell = pw.pw_shell ? pw.pw_shell : "";
  account.gid = pw.pw_gid;
  return account;
}

std::vector<std::uint32_t> AccountGroups(const std::string& name, gid_t gid) {
  std::vector<gid_t> groups(kMaxGroups);
  int count = kMaxGroups;
  // getgrouplist returns a negative value when the groups do not fit in kMaxGroups; the account
  // then counts as a member of its primary group only.
  if (name.empty() || getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) return {gid};
  return {groups.begin(), groups.begin() + count};
}

std::optional<gid_t> GroupId(const char* name) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  group gr{}, *found = nullptr;
  if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

// The calling thread's supplementary groups, from the kernel (the C library keeps none of its own).
std::vector<gid_t> ThreadGroups() {
  std::vector<gid_t> groups(kMaxGroups);
  const long n = syscall(SYS_getgroups, kMaxGroups, groups.data());
  // A failed call gives an empty list.
  groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return groups;
}

int SetThreadGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.data()));
}

// Like FsUid: the invalid id changes nothing and the call returns the current one.
std::uint32_t FsGid() { return static_cast<std::uint32_t>(setfsgid(static_cast<gid_t>(-1))); }

// The thread's own identity while it impersonates.
struct SelfIdentity {
  // The other fields mean something only while this is set.
  bool saved = false;
  std::uint32_t fsuid = 0, fsgid = 0;
  std::vector<gid_t> groups;
  Token acting;  // whom the thread acts for
};
thread_local SelfIdentity t_self;

bool ParseId(std::string_view text, std::uint32_t& out) {
  // The whole text must be one number: "12x" stops before the 'x' and is refused, and a value over
  // 32 bits fails through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The effective id of a "Uid:" or "Gid:" line (real, effective, saved, file system).
bool StatusIds(const std::string& status, const std::string& key, std::uint32_t& effective,
               std::vector<std::uint32_t>* all = nullptr) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind from position 0 matches only at the start of the line.
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream words(line.substr(key.size()));
    std::string word;
    std::vector<std::uint32_t> ids;
    while (words >> word && ids.size() < kMaxGroups) {
      std::uint32_t id = 0;
      if (!ParseId(word, id)) return false;
      ids.push_back(id);
    }
    // An empty list is valid here, since a process may have no supplementary groups. `effective`
    // is left untouched, so OpenProcessToken can pass its gid again for the "Groups:" line.
    if (all) {
      *all = ids;
      return true;
    }
    if (ids.size() < 2) return false;
    // The second number is the effective id: "Uid: 1000 0 0 0" gives 0.
    effective = ids[1];
    return true;
  }
  return false;
}

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

}  // namespace

Token::Token(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups, std::string user)
    : valid_(true), uid_(uid), gid_(gid), groups_(std::move(groups)), user_(std::move(user)) {}

bool Token::IsAdministrator() const {
  if (!valid_) return false;
  if (uid_ == 0) return true;
  // The administrators' group differs between systems; a name that does not exist here is skipped.
  for (const char* name : {"sudo", "wheel", "admin"}) {
    const std::optional<gid_t> gid = GroupId(name);
    if (gid && std::find(groups_.begin(), groups_.end(), *gid) != groups_.end()) return true;
  }
  return false;
}

Token TokenForAccount(std::uint32_t uid) {
  const Account account = LookUpAccount(uid);
  // An account the database does not know still gets a valid token, with the uid doubling as its
  // group and an empty name. WTSQueryUserToken tests for that empty name.
  if (!account.found) return Token(uid, uid, {uid}, "");
  return Token(uid, account.gid, AccountGroups(account.name, account.gid), account.name);
}

BOOL OpenProcessToken(Token* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  // Impersonation replaces the thread's groups but not its effective ids, so the process's own
  // groups come from the saved identity while the ids can be read directly.
  const std::vector<gid_t> groups = t_self.saved ? t_self.groups : ThreadGroups();
  const std::uint32_t uid = geteuid();
  *token = Token(uid, getegid(), {groups.begin(), groups.end()}, LookUpAccount(uid).name);
  return TRUE;
}

BOOL OpenProcessToken(DWORD pid, Token* token) {
  // A larger value would turn negative as a pid_t.
  if (!token || pid == 0 || pid > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
  if (pid == static_cast<DWORD>(getpid())) return OpenProcessToken(token);
  std::string status;
  const DWORD rc = sys::ReadFileBounded("/proc/" + std::to_string(pid) + "/status", kMaxStatusSize, status);
  // Only a refused read stays "access denied"; any other failure, such as a process that has
  // ended, reads as an invalid pid.
  if (rc != ERROR_SUCCESS) return Fail(rc == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
  std::uint32_t uid = 0, gid = 0;
  std::vector<std::uint32_t> groups;
  if (!StatusIds(status, "Uid:", uid) || !StatusIds(status, "Gid:", gid) || !StatusIds(status, "Groups:", gid, &groups)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The file-system uid makes a root thread acting for a user count as that user. Caller 1000 may
  // open a process whose effective uid is 1000, but not one running as 0.
  const std::uint32_t caller = sys::FsUid();
  if (caller != 0 && caller != uid) return Fail(ERROR_ACCESS_DENIED);
  *token = Token(uid, gid, std::move(groups), LookUpAccount(uid).name);
  return TRUE;
}

BOOL WTSQueryUserToken(DWORD session, Token* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  // A root thread that is impersonating fails here too and must call RevertToSelf first.
  if (sys::FsUid() != 0) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  SessionEntry entry;
  if (!QuerySessionUser(session, entry)) return Fail(ERROR_NO_TOKEN);
  Token found = TokenForAccount(entry.uid);
  // The table's name counts for an account the user database does not know.
  *token = found.UserName().empty() ? Token(entry.uid, found.Gid(), found.Groups(), entry.user) : std::move(found);
  return TRUE;
}

BOOL DuplicateTokenEx(const Token& token, Token* copy) {
  if (!copy) return Fail(ERROR_INVALID_PARAMETER);
  if (!token.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  *copy = token;
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(const Token& token) {
  if (!token.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  // A copy, because RevertToSelf below clears t_self. When the thread already acts for someone,
  // the copy holds its original identity, so one later revert leads back to that and not to the
  // previous user.
  SelfIdentity self = t_self;
  if (!self.saved) {
    self.saved = true;
    self.fsuid = sys::FsUid();
    self.fsgid = FsGid();
    self.groups = ThreadGroups();
  }
  // Back to the thread's own identity first: a thread acting for a user has no right to change it.
  if (t_self.saved) RevertToSelf();
  const std::vector<gid_t> groups(token.Groups().begin(), token.Groups().end());
  const bool sameGroups = groups == self.groups;
  // Equal lists skip the privileged call, so an ordinary account can impersonate itself. On
  // failure the thread is left as itself, even if it was acting for another user before.
  if (!sameGroups && SetThreadGroups(groups) != 0) return Fail(ERROR_ACCESS_DENIED);
  setfsgid(static_cast<gid_t>(token.Gid()));
  setfsuid(static_cast<uid_t>(token.Uid()));
  // setfsuid and setfsgid return the previous id whether or not they worked, so reading the ids
  // back is the only way to detect a refusal.
  if (FsGid() != token.Gid() || sys::FsUid() != token.Uid()) {
    setfsuid(static_cast<uid_t>(self.fsuid));
    setfsgid(static_cast<gid_t>(self.fsgid));
    if (!sameGroups) SetThreadGroups(self.groups);
    return Fail(ERROR_ACCESS_DENIED);
  }
  self.acting = token;
  // Stored only once everything has succeeded, so after a failure IsThreadImpersonating is false.
  t_self = std::move(self);
  return TRUE;
}

BOOL RevertToSelf() {
  // Reverting without an impersonation is a successful no-op.
  if (!t_self.saved) return TRUE;
  setfsuid(static_cast<uid_t>(t_self.fsuid));
  setfsgid(static_cast<gid_t>(t_self.fsgid));
  if (ThreadGroups() != t_self.groups) SetThreadGroups(t_self.groups);
  // Clears `saved` too, so the next impersonation records the thread's identity afresh.
  t_self = SelfIdentity{};
  return TRUE;
}

bool IsThreadImpersonating() { return t_self.saved; }

BOOL OpenThreadToken(Token* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  if (!t_self.saved) return Fail(ERROR_NO_TOKEN);
  *token = t_self.acting;
  return TRUE;
}

BOOL GetUserProfileDirectory(const Token& token, std::string& folder) {
  folder.clear();
  if (!token.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  const Account account = LookUpAccount(token.Uid());
  // An account without a home directory fails as an unknown one does, and `folder` stays empty.
  if (!account.found || account.home.empty()) return Fail(1332);
  folder = account.home;
  return TRUE;
}

std::vector<std::string> CreateEnvironmentBlock(const Token& token, bool inherit) {
  // Each key includes its '=', so the prefix test matches whole names: "LANG=" does not match
  // "LANGUAGE=en".
  static constexpr std::string_view kMachine[] = {"PATH=", "HALVEK_ROOT=", "DISPLAY=", "XAUTHORITY=",
                                                  "WAYLAND_DISPLAY=", "LANG=", "LC_ALL=", "TZ="};
  static constexpr std::string_view kAccount[] = {"HOME=", "USER=", "LOGNAME=", "SHELL="};
  auto startsWithAny = [](const std::string& entry, const auto& keys) {
    return std::any_of(std::begin(keys), std::end(keys), [&](std::string_view k) { return entry.rfind(k, 0) == 0; });
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    // Dropped even with `inherit`, so the caller's HOME or USER neither leaks into the block nor
    // appears twice beside the token's values.
    if (startsWithAny(entry, kAccount)) continue;
    if (inherit || startsWithAny(entry, kMachine)) env.push_back(entry);
  }
  // An invalid token gives a block without any of the account variables.
  if (!token.IsValid()) return env;
  const Account account = LookUpAccount(token.Uid());
  // For an account missing from the database the token's own name is used, which may come from the
  // session table; if that is empty too, USER and LOGNAME are left out.
  const std::string name = account.found ? account.name : token.UserName();
  env.push_back("HOME=" + (account.found && !account.home.empty() ? account.home : std::string("/")));
  if (!name.empty()) {
    env.push_back("USER=" + name);
    env.push_back("LOGNAME=" + name);
  }
  env.push_back("SHELL=" + (account.found && !account.shell.empty() ? account.shell : std::string("/bin/sh")));
  return env;
}

DWORD CreateProcessAsUser(const Token& token, ProcessStart start, Process& process) {
  if (!token.IsValid()) return ERROR_INVALID_HANDLE;
  // The effective uid alone would let through a root thread that is acting for a user, so the
  // file-system uid must be root's as well.
  if (geteuid() != 0 || sys::FsUid() != 0) return ERROR_ACCESS_DENIED;
  // `start` is the function's own copy; whatever uid, gid and groups the caller put in it are
  // replaced by the token's.
  start.uid = token.Uid();
  start.gid = token.Gid();
  start.groups = token.Groups();
  return process.Start(start);
}

}  // namespace win
