// Loading, or making and storing, the host identity.
#include "gateway/internal/agent/identity.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>

#include "gateway/internal/e2e/crypto.h"
#include "gateway/internal/maquina/files.h"
#include "gateway/internal/maquina/maquina.h"
#include "gateway/internal/wire/codec.h"
#include "gateway/internal/wire/normalize.h"

namespace agent {

namespace {

using Seed = std::array<std::uint8_t, e2e::kKeySize>;

// Derives the public half from the seed, which is why only the seed needs storing. With a 32-byte
// seed, bytes 0 to 31 of the key are the seed and bytes 32 to 63 the public key.
wire::Result<e2e::HostPrivateKey> FromSeed(const Seed& seed) {
  e2e::PublicKey pub{};
  if (!e2e::crypto::Ed25519PublicFromSeed(seed, pub)) return wire::Error::New("no se pudo derivar la llave ed25519");
  e2e::HostPrivateKey key{};
  std::copy(seed.begin(), seed.end(), key.begin());
  std::copy(pub.begin(), pub.end(), key.begin() + e2e::kKeySize);
  return key;
}

}  // namespace

wire::Result<e2e::HostPrivateKey> loadOrCreateIdentity(const std::string& path) {
  Seed seed{};
  if (!path.empty()) {
    auto text = maquina::ReadSmallFile(path);
    // The decoded bytes below are dereferenced and copied whole into the fixed-size seed with no
    // further test, so that code depends on this check.
    if (text.ok() && maquina::identidadValida(*text)) {
      auto bytes = wire::DecodeHex(wire::TrimSpace(*text));
      std::copy(bytes->begin(), bytes->end(), seed.begin());
      std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
      return FromSeed(seed);
    }
  }
  if (!e2e::crypto::RandomBytes(seed)) return wire::Error::New("no se pudo generar la identidad");
  auto key = FromSeed(seed);
  if (!key.ok() || path.empty()) return key;

  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    if (wire::Error err = maquina::MakeDirs(folder.string(), 0700, 0700)) return err;
  }
  std::string hex = wire::EncodeHex(seed);
  wire::Error err = maquina::escribir(path, hex);
  // Both buffers are wiped before the write's result is looked at, so a failed write clears them
  // too.
  std::fill(hex.begin(), hex.end(), '\0');
  seed.fill(0);
  // An identity that could not be stored is not handed out: the next start would make another one,
  // and partners would see a changed key.
  if (err) return err;
  return key;
}

}  // namespace agent
