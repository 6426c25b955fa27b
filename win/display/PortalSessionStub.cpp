// The desktop portal's road where it is not built in: no session, with the reason.
#include "win/display/RemoteDesktop.h"

namespace win {

std::shared_ptr<RemoteDesktopSession> OpenPortalSession(std::string& reason) {
  reason = "The desktop portal is not available.";
  return nullptr;
}

}  // namespace win
