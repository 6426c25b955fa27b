// The primitives of the handshake on OpenSSL: random bytes, X25519, Ed25519, SHA-256 and HKDF-SHA256.
// Each gives false when the library fails; no secret leaves these functions except through their outputs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "gateway/internal/e2e/protocol.h"

namespace e2e::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool RandomBytes(std::span<std::uint8_t> out);

// An ephemeral X25519 key pair; the private half stays inside OpenSSL.
class X25519Key {
 public:
  // Null when no key could be made.
  static std::unique_ptr<X25519Key> Generate();

  const PublicKey& Public() const { return public_; }
  // False when the library fails or the result is all zero (a low-order peer key).
  bool Agree(const PublicKey& peer, SymmetricKey& shared) const;

 private:
  X25519Key(PkeyPtr key, const PublicKey& pub) : key_(std::move(key)), public_(pub) {}

  PkeyPtr key_;
  PublicKey public_;
};

bool Ed25519PublicFromSeed(std::span<const std::uint8_t, kKeySize> seed, PublicKey& pub);
bool Ed25519Sign(std::span<const std::uint8_t, kKeySize> seed, std::span<const std::uint8_t> message,
                 std::span<std::uint8_t, kSignatureSize> signature);
bool Ed25519Verify(const PublicKey& pub, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, kSignatureSize> signature);

bool Sha256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> digest);
bool HkdfSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> secret,
                std::string_view info, std::span<std::uint8_t> out);

}  // namespace e2e::crypto
