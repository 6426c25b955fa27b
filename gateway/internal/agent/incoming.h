// Incoming sessions: a technician's "incoming" becomes a loopback connection to the waiting
// Orvane's RFB server, an accepted relay (or a direct connection), the host side of the
// end-to-end handshake and the byte pump between the two.
#pragma once

#include <stop_token>

#include "gateway/internal/wire/msg.h"

namespace agent {

class Agent;

inline constexpr char kRouteDirect = 'D';
inline constexpr char kRouteRelay = 'R';

// Serves one "incoming" (sid, e2e, p2p) to its end; every connection it opened is closed.
// Its network limits are the settings' Timings (localConnect, routeByte, directWait).
void handleIncoming(Agent& a, const wire::Msg& incoming, std::stop_token stop);

}  // namespace agent
