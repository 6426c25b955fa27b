// The desktop portal's session, with the bounds of its waits (the person may take a while to
// grant; tests answer at once or never).
#pragma once

#include <memory>
#include <string>

#include "win/display/RemoteDesktop.h"

namespace win {

struct PortalWaits {
  int requestMs = 30000;   // CreateSession, SelectDevices, SelectSources
  int startMs = 180000;    // Start: the person at the machine answers the portal's dialog
};

std::shared_ptr<RemoteDesktopSession> OpenPortalSession(std::string& reason, RemoteDesktopDenial& refusal,
                                                        const PortalWaits& waits);

}  // namespace win
