// The desktop portal's restore token of the last grant, kept in the user's own hive (owner-only)
// so that later sessions of the same user start without asking the person again.
#pragma once

#include <string>

namespace win {

// The user whose desktop the session bus belongs to: the caller's, or the bus socket's owner when
// this process is root serving another account's desktop.
std::string LoadPortalRestoreToken();
// An empty token removes the one kept.
bool SavePortalRestoreToken(const std::string& token);

}  // namespace win
