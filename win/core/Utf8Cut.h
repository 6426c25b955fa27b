// Shortening UTF-8 texts (names, labels, titles) without ending inside a character. A byte that
// starts no character (a stray continuation byte, an invalid lead) counts as a character alone,
// as does a lead whose continuation bytes are missing.
#pragma once

#include <cstddef>
#include <string_view>

namespace win {

constexpr bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of the character that starts at text[at] (at < text.size()).
constexpr std::size_t Utf8CharSize(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t want = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  std::size_t n = 1;
  while (n < want && at + n < text.size() && IsUtf8Continuation(text[at + n])) ++n;
  return n;
}

// The longest start of text of at most maxBytes bytes that ends between two characters.
constexpr std::string_view Utf8PrefixBytes(std::string_view text, std::size_t maxBytes) {
  std::size_t n = 0;
  while (n < text.size()) {
    const std::size_t size = Utf8CharSize(text, n);
    if (size > maxBytes - n) break;
    n += size;
  }
  return text.substr(0, n);
}

// The first maxChars characters of text.
constexpr std::string_view Utf8PrefixChars(std::string_view text, std::size_t maxChars) {
  std::size_t n = 0;
  for (std::size_t chars = 0; chars < maxChars && n < text.size(); ++chars) n += Utf8CharSize(text, n);
  return text.substr(0, n);
}

}  // namespace win
