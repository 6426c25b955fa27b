// The served side's parsers as fuzz entry bodies, shared by the libFuzzer targets and the replay
// of their seeds in the sanitized test build. Each returns how many units it parsed whole, so a
// replay can tell that a seed reached past its first message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzz {

// A served viewer's message stream through vncClientReader, with a handler that takes part of
// every file-transfer payload and reads session-info records with the server side's HalvekInfo.
// Returns the messages read.
std::size_t FuzzClientReader(std::span<const std::uint8_t> input);

// Session-info messages (144) read by HalvekInfo. Byte 0 picks the side (bit 0) and how many
// bytes of each message's head are given before the rest is read (bits 1 to 3, 1 to 8); then the
// messages. Every answer the reader writes must read back whole. Returns the messages read.
std::size_t FuzzSessionInfo(std::span<const std::uint8_t> input);

}  // namespace fuzz
