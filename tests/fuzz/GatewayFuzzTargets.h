// The gateway's parsers as fuzz entry bodies, shared by the libFuzzer targets and the replay of
// their seeds in the sanitized test build. Each returns how many units it parsed whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

// Byte 0 of each gateway input bounds how many bytes one read of the memory stream gives
// (1 + byte 0), so framing meets every split of its data; the stream's bytes follow.

// Control-message lines through wire::Conn: each line's message must encode and decode back to
// itself. Returns the messages decoded.
std::size_t FuzzWireLines(std::span<const std::uint8_t> input);

// Pipe records through ipc::Read: each record must encode and read back to itself. Returns the
// records read.
std::size_t FuzzIpcFrames(std::span<const std::uint8_t> input);

// End-to-end records read by e2e::Conn. After byte 0 come pieces, each a big-endian u16 length,
// a flag byte and that many bytes: with flag bit 0 the bytes go to the raw stream as they are,
// else they are the plaintext of one record sealed with the fuzz key and the next sequence number
// (bit 1 flips a byte of the sealed record, bit 2 skips a sequence number; a plaintext over the
// record limit gets its length and a body of zeros). What the reader gives
// must be exactly the plaintext of the records before the first altered piece. Returns the
// plaintext records read.
std::size_t FuzzE2eRecords(std::span<const std::uint8_t> input);

// A piece of an end-to-end input (for seeds).
struct E2ePiece {
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> bytes;
};
std::vector<std::uint8_t> MakeE2eInput(std::uint8_t readSize, const std::vector<E2ePiece>& pieces);

}  // namespace fuzz
