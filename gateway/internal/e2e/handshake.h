// The two sides of the "QVE1" handshake. The viewer's gateway is the client and checks the host's
// identity through a verifier; the host's gateway is the server and signs the transcript.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "gateway/internal/e2e/channel.h"
#include "gateway/internal/e2e/protocol.h"

namespace e2e {

// Gives an error to refuse the host's public key for the context (the partner ID); it ends the handshake
// unchanged.
using Verifier = std::function<Error(std::string_view context, const PublicKey& hostKey)>;

struct HandshakeOptions {
  // Bounds the whole handshake on a raw stream that has deadlines.
  std::chrono::milliseconds timeout = kHandshakeTimeout;
};

struct Handshake {
  std::unique_ptr<Conn> conn;
  Error error;
};

// The raw stream goes into the Conn; on failure it is destroyed, which closes it.
Handshake Client(std::unique_ptr<Stream> raw, std::string_view context, const Verifier& verifier,
                 HandshakeOptions options = {});
Handshake Server(std::unique_ptr<Stream> raw, std::string_view context, const HostPrivateKey& hostKey,
                 HandshakeOptions options = {});

}  // namespace e2e
