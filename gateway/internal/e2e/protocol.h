// Constants of the encrypted channel between two gateways, named once for the handshake and the records.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace e2e {

inline constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'V', 'E', '1'};
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kSignatureSize = 64;

// Hello: magic, ephemeral key, nonce. Reply: the same, then the host key and the signature.
inline constexpr std::size_t kHelloSize = kMagic.size() + kKeySize + kNonceSize;
inline constexpr std::size_t kReplySize = kHelloSize + kKeySize + kSignatureSize;
static_assert(kHelloSize == 52 && kReplySize == 148);

inline constexpr std::string_view kTranscriptLabel = "Orvane E2E v1";
inline constexpr std::string_view kLabelViewerToHost = "v2h";
inline constexpr std::string_view kLabelHostToViewer = "h2v";

// A record: 4-byte big-endian length, then the sealed plaintext with its tag.
inline constexpr std::size_t kLengthSize = 4;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kMaxPlaintext = 32768;
inline constexpr std::uint32_t kMinRecordLength = kTagSize;
inline constexpr std::uint32_t kMaxRecordLength = kMaxPlaintext + kTagSize;

inline constexpr std::chrono::milliseconds kHandshakeTimeout{15000};

using PublicKey = std::array<std::uint8_t, kKeySize>;
// The Ed25519 private key in its 64-byte form: the seed followed by the public key.
using HostPrivateKey = std::array<std::uint8_t, 2 * kKeySize>;
using SymmetricKey = std::array<std::uint8_t, kKeySize>;

}  // namespace e2e
