// TLS client settings that trust exactly one server certificate, named by the SHA-256 of its
// DER bytes; no chain, host name or server name is involved.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gateway/internal/wire/errors.h"

struct ssl_ctx_st;

namespace wire {

constexpr std::size_t kFingerprintHexLen = 64;
// The engine's read buffer: room for the sixteen records of a 256 KiB burst.
constexpr std::size_t kTlsReadBuffer = 16 * 16384 + 16 * 64;

// Lower-case hex SHA-256 of a certificate in DER form.
std::string Fingerprint(std::span<const std::uint8_t> der);

// Per-connection state of the certificate check, the SSL object's app data: the check runs
// inside the handshake and leaves its refusal text here.
struct PinCheck {
  std::string pin;
  std::string error;
};

// Immutable, shared by every connection made with it.
class TlsConfig {
public:
  ssl_ctx_st* Context() const;
  const std::string& Pin() const;

private:
  friend Result<TlsConfig> PinnedClientConfig(std::string_view fingerprint);
  struct State;
  explicit TlsConfig(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// TLS 1.2 or later; the handshake fails unless the server's leaf certificate has this
// fingerprint (':', ' ', '-' and case ignored; it must come to 64 characters).
Result<TlsConfig> PinnedClientConfig(std::string_view fingerprint);

}  // namespace wire
