// The gateway's long-term Ed25519 host identity: a 32-byte seed kept as 64 hex digits in a private file.
#pragma once

#include <string>

#include "gateway/internal/e2e/protocol.h"
#include "gateway/internal/wire/errors.h"

namespace agent {

// The private key (seed followed by public key) from the seed in the file at path. A missing or
// invalid file is replaced by a new identity, written owner-only; without a path the new identity
// lives in memory only.
wire::Result<e2e::HostPrivateKey> loadOrCreateIdentity(const std::string& path);

}  // namespace agent
