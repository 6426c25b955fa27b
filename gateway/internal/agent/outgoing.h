// Outgoing sessions: Orvane's connect conversation on the pipe, the session asked of the central
// server, the route and end-to-end handshake, and the one-time loopback tunnel the viewer uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gateway/internal/wire/errors.h"
#include "gateway/internal/wire/stream.h"

namespace agent {

class Agent;

// Pipe variables of the connect conversation.
inline constexpr std::string_view kVarConnectError = "ConnectError";
inline constexpr std::string_view kVarTunnelPort = "TunnelPort";
inline constexpr std::string_view kVarTunnelToken = "TunnelToken";

// Reason codes of ConnectError.
namespace reason {
inline constexpr std::string_view BadRequest = "bad_request", NoServer = "no_server", Timeout = "timeout",
                                  Blocked = "blocked", Offline = "offline", RateLimit = "rate_limit",
                                  Refused = "refused", NoE2E = "no_e2e", Security = "security";
}  // namespace reason

// The connect target as sent to the server: trimmed, one leading '#' dropped, trimmed again.
std::string ConnectTarget(std::string_view payload);
// The ConnectError code for the error text of a refusal.
std::string_view RefusalReason(std::string_view serverError);

// Serves one connect conversation (payload: the IpcConnect text) to its end and closes the pipe
// connection; when a session starts, returns only after it ended.
void connectOut(Agent& a, wire::Stream& pipe, std::string_view payload);

// Logs the refusal, tells Orvane the code (ConnectError) and waits for it to close the pipe.
void failConnect(Agent& a, wire::Stream& pipe, std::string_view to, std::string_view code, std::string_view detail);

// Opens the loopback tunnel, tells Orvane its port and token over the pipe and gives the first
// connection that proves itself with the token; the listener is gone when this returns.
wire::Result<std::unique_ptr<wire::Stream>> openTunnel(Agent& a, wire::Stream& pipe);

// Reads and discards from the pipe until it ends or the app-close limit passes, then closes it.
void waitAppClose(Agent& a, wire::Stream& pipe);

}  // namespace agent
