// Access tokens as account identities (user, primary group, supplementary groups), per-thread
// impersonation over the file-system identity, and starting a program as a token's user.
//
// Impersonation changes only the calling thread's file-system uid and gid and its supplementary
// groups (through the raw system calls, which act on one thread); the process's real and effective
// ids stay, so only file access (files, the registry's HKEY_CURRENT_USER, GetUserName) follows the
// user. A thread started by an impersonating thread starts with its identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/sys/Process.h"
#include "win/types.h"

namespace win {

constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_NO_SUCH_LOGON_SESSION = 1312;

class Token {
 public:
  Token() = default;
  Token(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups, std::string user);

  bool IsValid() const { return valid_; }
  void Close() { *this = Token(); }
  std::uint32_t Uid() const { return uid_; }
  std::uint32_t Gid() const { return gid_; }
  // The supplementary groups (for an account's token the primary group among them).
  const std::vector<std::uint32_t>& Groups() const { return groups_; }
  // The account name; empty when the user database does not know the uid.
  const std::string& UserName() const { return user_; }
  // TokenElevation: the token is root's.
  bool IsElevated() const { return valid_ && uid_ == 0; }
  // Membership of the administrators: root, or the group "sudo", "wheel" or "admin".
  bool IsAdministrator() const;

 private:
  bool valid_ = false;
  std::uint32_t uid_ = 0, gid_ = 0;
  std::vector<std::uint32_t> groups_;
  std::string user_;
};

// The account's token from the user database (its primary group and group list); for an unknown
// uid the group is the uid and the name empty.
Token TokenForAccount(std::uint32_t uid);

// This process's token (its effective ids and the process's groups, not a thread's impersonation).
BOOL OpenProcessToken(Token* token);
// Another process's by id (from /proc): 87 for no such process, 5 when the caller (by its
// file-system uid) is neither root nor that process's user.
BOOL OpenProcessToken(DWORD pid, Token* token);
// The logged-on user of a session from the session table: 1314 unless the calling thread acts as
// root, 1008 when the session has no user.
BOOL WTSQueryUserToken(DWORD session, Token* token);
// A copy; FALSE (6) for an empty token.
BOOL DuplicateTokenEx(const Token& token, Token* copy);

// The calling thread acts as the token's user until RevertToSelf. Changing to another account
// needs root (5 otherwise); impersonating again replaces the identity (after a failure the thread
// acts as itself).
BOOL ImpersonateLoggedOnUser(const Token& token);
// The calling thread's own identity back; TRUE when it was not impersonating.
BOOL RevertToSelf();
// The calling thread impersonates (ImpersonateLoggedOnUser without RevertToSelf since).
bool IsThreadImpersonating();
// The token the calling thread impersonates; FALSE with 1008 when it acts as itself.
BOOL OpenThreadToken(Token* token);
// The account's home folder from the user database; FALSE (1332) for an unknown account.
BOOL GetUserProfileDirectory(const Token& token, std::string& folder);

// The environment for a program of the token's user: HOME, USER, LOGNAME and SHELL of the account
// over either this process's environment (inherit) or only the machine's variables of it (PATH,
// HALVEK_ROOT, the display, the language and time zone).
std::vector<std::string> CreateEnvironmentBlock(const Token& token, bool inherit);

// Starts start's program as the token's user with its groups (root only: 5 otherwise); the
// environment and the session are start's. 0 or the codes of Process::Start; 6 for an empty token.
DWORD CreateProcessAsUser(const Token& token, ProcessStart start, Process& process);

}  // namespace win
