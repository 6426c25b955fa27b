// Hex and standard base64 text codecs. Decoding is strict: one canonical text per byte string,
// so a key or signature never has two spellings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hex, two digits per byte.
std::string EncodeHex(std::span<const std::uint8_t> data);
// An even number of hex digits of either case, nothing else; std::nullopt otherwise.
std::optional<Bytes> DecodeHex(std::string_view text);

// RFC 4648 standard alphabet with '=' padding.
std::string EncodeBase64(std::span<const std::uint8_t> data);
// Padded standard base64 only: no white space or line ends, no URL alphabet, no missing or
// extra padding, and the unused bits of the last group zero; std::nullopt otherwise.
std::optional<Bytes> DecodeBase64(std::string_view text);

}  // namespace wire
