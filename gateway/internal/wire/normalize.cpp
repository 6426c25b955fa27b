// ID, MAC and fingerprint normalising.
#include "gateway/internal/wire/normalize.h"

#include <array>
#include <cstdint>

namespace wire {
namespace {

// Byte length of the white-space character starting at text[i], or 0.
std::size_t SpaceAt(std::string_view text, std::size_t i) {
  // Positions past the end read as 0, which matches none of the bytes tested below, so a sequence
  // cut off at the end counts as no space.
  const auto b = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;     // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    const unsigned char d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must make sure that at + 1 is inside s. "1a" gives 1 << 4 | 10 = 26; out is left
// untouched on failure.
bool HexByte(std::string_view s, std::size_t at, std::uint8_t& out) {
  const int hi = HexValue(s[at]), lo = HexValue(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<std::uint8_t>(hi << 4 | lo);
  return true;
}

}  // namespace

// The result is a view into the caller's characters and lives only as long as they do.
std::string_view TrimSpace(std::string_view text) {
  std::size_t n;
  while (!text.empty() && (n = SpaceAt(text, 0)) > 0) text.remove_prefix(n);
  // The length of the last character is unknown from behind, so 1, 2 and 3 bytes are tried. For
  // '7' C2 A0, length 1 sees only A0 and fails, length 2 matches and is cut; the next round finds
  // nothing and ends the loop.
  for (bool cut = true; cut && !text.empty();) {
    cut = false;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      if (SpaceAt(text, text.size() - len) == len) {
        text.remove_suffix(len);
        cut = true;
        break;
      }
    }
  }
  return text;
}

std::string NormalizeID(std::string_view text) {
  text = TrimSpace(text);
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  std::string id;
  for (char c : text) {
    if (c == ' ') continue;
    // A 13th digit voids the whole ID instead of cutting it short, since a shortened ID would name
    // a different partner. An inner tab also fails, as only ' ' is skipped.
    if (c < '0' || c > '9' || id.size() == kMaxIDDigits) return {};
    id += c;
  }
  return id;
}

std::string NormalizeMAC(std::string_view text) {
  text = TrimSpace(text);
  std::array<std::uint8_t, 6> mac{};
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    // Six pairs, one separator throughout.
    for (std::size_t i = 0; i < 6; ++i) {
      // The separator before pair i is at 3 * i - 1: index 2 for i = 1, index 14 for i = 5. Mixed
      // ones such as "00:1a-2b..." are refused.
      if (i > 0 && text[3 * i - 1] != text[2]) return {};
      if (!HexByte(text, 3 * i, mac[i])) return {};
    }
  } else if (text.size() == 14 && text[4] == '.' && text[9] == '.') {
    // Three groups of four digits.
    for (std::size_t g = 0; g < 3; ++g) {
      // Group g starts at 5 * g, so g = 1 reads characters 5 to 8 into mac[2] and mac[3].
      if (!HexByte(text, 5 * g, mac[2 * g]) || !HexByte(text, 5 * g + 2, mac[2 * g + 1])) return {};
    }
  } else {
    return {};  // includes the 8- and 20-byte forms
  }
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out += ':';
    out += kUpperHex[mac[i] >> 4];
    out += kUpperHex[mac[i] & 0xF];
  }
  return out;
}

// Does not validate: characters other than the three separators are kept, hex or not, so a
// non-empty result is no proof of a well-formed fingerprint.
std::string NormalizeFingerprint(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ':' || c == ' ' || c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

}  // namespace wire
