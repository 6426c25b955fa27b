// The one-time loopback tunnel: a TCP listener on 127.0.0.1 with a random port, a random token the
// first connection must send, and one deadline that bounds the accepts and the token reads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/internal/wire/errors.h"
#include "gateway/internal/wire/stream.h"
#include "gateway/internal/wire/tcp_listener.h"

namespace agent {

inline constexpr std::size_t kTunnelTokenBytes = 16;
inline constexpr std::size_t kTunnelTokenHex = 2 * kTunnelTokenBytes;
inline constexpr int kTunnelTries = 5;

// 16 bytes of the system's secure random generator as 32 lower-case hex digits.
wire::Result<std::string> NewTunnelToken();
// Equal over all bytes, in a time that does not depend on where they differ.
bool TokenEqual(std::string_view a, std::string_view b);

// A listener on 127.0.0.1 with a port the system picks, TCP_NODELAY on what it accepts.
wire::Result<std::unique_ptr<wire::TcpListener>> ListenTunnel();

// Accepts up to kTunnelTries connections until the deadline and gives the first that sends the
// token; each rejected one is closed and reported through onReject.
wire::Result<std::unique_ptr<wire::Stream>> AcceptWithToken(wire::TcpListener& ln, std::string_view token,
                                                            wire::Deadline deadline,
                                                            const std::function<void()>& onReject);

}  // namespace agent
