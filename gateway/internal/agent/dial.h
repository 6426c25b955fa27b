// Dialling the central server: TCP with a connect time-out, keep-alive and no-delay, then the
// pinned TLS handshake under a deadline, wrapped as a line connection.
#pragma once

#include <netdb.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "gateway/internal/agent/config.h"
#include "gateway/internal/wire/conn.h"
#include "gateway/internal/wire/socket_stream.h"
#include "gateway/internal/wire/tls_config.h"

namespace agent {

inline constexpr int kTcpKeepAliveSeconds = 30;

// A TCP connection to "host:port" ("[v6]:port"); a stop wakes the connect. The time-out bounds the
// connect from the call on; a name lookup cannot be woken, so callers with a hard limit wait for it
// elsewhere.
wire::Result<std::unique_ptr<wire::SocketStream>> DialTCP(const std::string& address, std::chrono::milliseconds timeout,
                                                          std::stop_token stop);

// Name resolution for DialTCP, with getaddrinfo's contract (the list is freed by freeaddrinfo).
using Resolver = std::function<int(const std::string& host, const std::string& port, const addrinfo& hints,
                                   addrinfo** out)>;
// Replaces getaddrinfo in DialTCP for tests; an empty function restores it.
void SetResolverForTesting(Resolver r);

wire::Result<std::unique_ptr<wire::Conn>> DialServer(const std::string& address, const wire::TlsConfig& tls,
                                                     const Timings& timing, std::stop_token stop);

}  // namespace agent
