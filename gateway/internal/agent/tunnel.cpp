// The one-time loopback tunnel: listener, token and the accept loop that admits one connection.
#include "gateway/internal/agent/tunnel.h"

#include <openssl/crypto.h>

#include <array>

#include "gateway/internal/wire/codec.h"
#include "win/core/Random.h"

namespace agent {

wire::Result<std::string> NewTunnelToken() {
  std::array<std::uint8_t, kTunnelTokenBytes> bytes{};
  if (!win::CryptGenRandom(bytes.data(), bytes.size())) return wire::Error::New("token del túnel: sin números aleatorios");
  return wire::EncodeHex(bytes);
}

bool TokenEqual(std::string_view a, std::string_view b) {
  // The length is no secret; the content is compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

wire::Result<std::unique_ptr<wire::TcpListener>> ListenTunnel() {
  return wire::TcpListener::Listen("127.0.0.1:0", {.backlog = kTunnelTries, .noDelay = true});
}

wire::Result<std::unique_ptr<wire::Stream>> AcceptWithToken(wire::TcpListener& ln, std::string_view token,
                                                            wire::Deadline deadline,
                                                            const std::function<void()>& onReject) {
  for (int i = 0; i < kTunnelTries; ++i) {
    auto accepted = ln.Accept(deadline);
    if (!accepted) return accepted.error();
    std::unique_ptr<wire::Stream> c = std::move(accepted).value();
    c->SetReadDeadline(deadline);
    std::array<std::uint8_t, kTunnelTokenHex> got{};
    std::size_t n = 0;
    while (n < got.size()) {
      const wire::IoResult r = c->Read(std::span<std::uint8_t>(got).subspan(n));
      n += r.n;
      if (r.err) break;
    }
    const std::string_view sent(reinterpret_cast<const char*>(got.data()), got.size());
    if (n == got.size() && TokenEqual(sent, token)) {
      c->SetReadDeadline(wire::kNoDeadline);
      return c;
    }
    c->Close();
    if (onReject) onReject();
  }
  return wire::Error::New("demasiadas conexiones sin token");
}

}  // namespace agent
