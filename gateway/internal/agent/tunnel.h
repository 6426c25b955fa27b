// The one-time loopback tunnel: a TCP listener on 127.0.0.1 with a random port, a random token the
// first connection must send, one deadline that bounds the accepts and the token reads, and a short
// token wait of each connection's own.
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
inline constexpr int kTunnelReaders = 5;   // connections whose tokens are read at once
inline constexpr int kTunnelThreads = 2 * kTunnelReaders;  // reader threads alive at once, ending ones included
inline constexpr int kTunnelBacklog = 16;
inline constexpr std::chrono::milliseconds kTunnelTokenWait{2000};  // for one connection's token

// 16 bytes of the system's secure random generator as 32 lower-case hex digits.
wire::Result<std::string> NewTunnelToken();
// Equal over all bytes, in a time that does not depend on where they differ.
bool TokenEqual(std::string_view a, std::string_view b);

// A listener on 127.0.0.1 with a port the system picks, TCP_NODELAY on what it accepts.
wire::Result<std::unique_ptr<wire::TcpListener>> ListenTunnel();

// Accepts connections until the deadline and gives the first that sends the token within tokenWait
// of its connect (and before the deadline). Tokens are read on several connections at once, the
// oldest making way when kTunnelReaders are read, so a silent or wrong connection holds back no
// other. Each rejected one is closed and reported through onReject; the listener is closed once a
// connection won.
wire::Result<std::unique_ptr<wire::Stream>> AcceptWithToken(wire::TcpListener& ln, std::string_view token,
                                                            wire::Deadline deadline,
                                                            const std::function<void()>& onReject,
                                                            std::chrono::milliseconds tokenWait = kTunnelTokenWait);

}  // namespace agent
