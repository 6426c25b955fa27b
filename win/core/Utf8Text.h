// Text between UTF-8, which the layer holds, and Latin-1, which older programs and peers send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace win {

// The code point of the well-formed character at text[at] and its size; size 0 when malformed
// (a stray or missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
struct Utf8Char {
  std::uint32_t code = 0;
  std::size_t size = 0;
};
inline Utf8Char DecodeUtf8(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || at + n > text.size()) return {};
  std::uint32_t code = n == 1 ? b : b & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if ((c & 0xC0) != 0x80) return {};
    code = code << 6 | (c & 0x3F);
  }
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, n};
}

inline bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = DecodeUtf8(text, i);
    if (c.size == 0) return false;
    i += c.size;
  }
  return true;
}

inline std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Characters beyond Latin-1 and malformed bytes become '?'.
inline std::string Utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = DecodeUtf8(text, i);
    out.push_back(c.size != 0 && c.code <= 0xFF ? static_cast<char>(c.code) : '?');
    i += c.size != 0 ? c.size : 1;
  }
  return out;
}

// Peer text as UTF-8: kept when it is UTF-8 already, else read as Latin-1.
inline std::string PeerTextToUtf8(std::string_view text) {
  return IsUtf8(text) ? std::string(text) : Latin1ToUtf8(text);
}

}  // namespace win
