// The signed description of an installer that the server's "update" answer carries, and its checks
// against the configured Ed25519 update key.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "gateway/internal/wire/errors.h"

namespace actualiza {

constexpr std::int64_t kMaxInstaller = 64 * 1024 * 1024;
constexpr std::size_t kUpdateKeySize = 32;

struct Manifiesto {
  std::string version;
  std::string sha;  // lower-case hex SHA-256 of the installer
  std::int64_t size = 0;
  std::string sig;  // standard base64 of the Ed25519 signature of Mensaje()

  // The signed text: "QVUPD1", version, sha and size in decimal, separated by line feeds.
  std::string Mensaje() const;
  // The manifest's own checks; the first failure.
  wire::Error Validar() const;
  // Validar, then the signature with this key.
  wire::Error Verificar(std::span<const std::uint8_t> key) const;
};

}  // namespace actualiza
