// Single-DES block cipher (FIPS 46-3, ECB) for the VNC password code.
// Key bytes are read least significant bit first, as VNC authentication expects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rfb {

constexpr std::size_t DesBlockSize = 8;
constexpr std::size_t DesKeySize = 8;

using DesKey = std::array<std::uint8_t, DesKeySize>;

enum class DesMode : int { Encrypt = 0, Decrypt = 1 };

// Fills the calling thread's key schedule. The bits of every key byte feed PC-1 from the least
// significant bit first, so this equals standard DES with each key byte bit-reversed; the most
// significant bit of each byte takes the place of the parity bit and is ignored.
void DesSetKey(const std::uint8_t key[DesKeySize], DesMode mode);

// One block through the cipher with the calling thread's schedule. in and out may be the same.
// The schedule is per thread, so threads authenticating at once cannot disturb each other.
void DesBlock(const std::uint8_t in[DesBlockSize], std::uint8_t out[DesBlockSize]);

}  // namespace rfb
