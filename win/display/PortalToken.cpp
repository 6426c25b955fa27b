// The token is a credential of the grant: it is stored in HKEY_CURRENT_USER of the desktop's user
// and never logged.
#include "win/display/PortalToken.h"

#include <unistd.h>

#include <optional>

#include "win/sys/RegKey.h"
#include "win/sys/SessionBus.h"
#include "win/sys/Tokens.h"

namespace win {
namespace {

constexpr char kPortalKey[] = "Software\\Orvane\\Portal";
constexpr char kTokenValue[] = "RestoreToken";
constexpr std::size_t kMaxTokenLength = 4096;

// Acts as the desktop's user for the registry while it lives, when root serves another account.
class DesktopUserScope {
 public:
  DesktopUserScope() {
    if (geteuid() != 0 || IsThreadImpersonating()) return;
    const std::optional<sessionbus::BusOwner> owner = sessionbus::OtherOwner(sessionbus::Address());
    if (!owner) return;
    acting_ = ImpersonateLoggedOnUser(TokenForAccount(owner->uid)) != FALSE;
    ok_ = acting_;
  }
  ~DesktopUserScope() {
    if (acting_) RevertToSelf();
  }
  DesktopUserScope(const DesktopUserScope&) = delete;
  DesktopUserScope& operator=(const DesktopUserScope&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool acting_ = false;
  bool ok_ = true;
};

}  // namespace

std::string LoadPortalRestoreToken() {
  DesktopUserScope user;
  if (!user.Ok()) return {};
  RegKey key;
  if (key.Open(HKEY_CURRENT_USER, kPortalKey, KEY_READ) != ERROR_SUCCESS) return {};
  std::string token;
  if (key.QueryString(kTokenValue, token) != ERROR_SUCCESS || token.size() > kMaxTokenLength) return {};
  return token;
}

bool SavePortalRestoreToken(const std::string& token) {
  if (token.size() > kMaxTokenLength) return false;
  DesktopUserScope user;
  if (!user.Ok()) return false;
  RegKey key;
  if (key.Create(HKEY_CURRENT_USER, kPortalKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
  if (token.empty()) {
    const LONG rc = key.DeleteValue(kTokenValue);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  return key.SetString(kTokenValue, token) == ERROR_SUCCESS;
}

}  // namespace win
