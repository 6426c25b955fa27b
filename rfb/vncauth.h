// VNC password code: the stored (fixed-key) password forms, the challenge response of VNC
// authentication, and the random challenge bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rfb/vncDes.h"

namespace rfb {

constexpr std::size_t StoredPasswordSize = 8;
constexpr std::size_t StoredPassword32Size = 32;
constexpr std::size_t ChallengeSize = 16;
constexpr std::size_t RandomBytes64Size = 64;

// The key other VNC programs use for their password files: e8 4a d6 60 c4 72 1a e0 in standard DES
// bit order, held here bit-reversed per byte because DesSetKey reads key bits from the low end.
constexpr DesKey DefaultStoredPasswordKey = {0x17, 0x52, 0x6b, 0x06, 0x23, 0x4e, 0x58, 0x07};

// The key of the stored password forms; DefaultStoredPasswordKey unless configured otherwise.
DesKey StoredPasswordKey();
void SetStoredPasswordKey(const DesKey& key);

// The text cut to 8 characters, zero-padded, encrypted with the stored-password key.
void EncryptStoredPassword(const char* text, std::uint8_t dest[StoredPasswordSize]);

// 9 bytes: the 8 decrypted bytes and a terminating zero.
std::unique_ptr<char[]> DecryptStoredPassword(const std::uint8_t stored[StoredPasswordSize]);

// The text cut to 32 characters and zero-padded; only bytes 0..7 are encrypted.
void EncryptStoredPassword32(std::uint8_t dest[StoredPassword32Size], const char* text);

// 33 bytes: bytes 0..7 decrypted, 8..31 copied unchanged, a terminating zero.
std::unique_ptr<char[]> DecryptStoredPassword32(const std::uint8_t stored[StoredPassword32Size]);

// VNC authentication response, in place: both halves of the challenge encrypted with the
// password's first 8 characters (zero-padded) as key.
void EncryptChallenge(std::uint8_t challenge[ChallengeSize], const char* password);

// Fill dest from the system's cryptographic random source. False when the source failed; dest is
// then zeroed and must not be sent.
[[nodiscard]] bool MakeChallenge(std::uint8_t dest[ChallengeSize]);
[[nodiscard]] bool MakeRandomBytes64(std::uint8_t dest[RandomBytes64Size]);

}  // namespace rfb
