// Version texts of Orvane.
#include "gateway/internal/actualiza/version.h"

#include <array>
#include <cstdint>

namespace actualiza {
namespace {

// Checks version texts strictly and compares them leniently. VersionValida rejects anything
// malformed, while Comparar accepts any text, because Parts and PartValue turn what they cannot
// read into 0; a caller that needs a real version must validate first.
constexpr std::size_t kParts = 4;
constexpr std::size_t kMaxDigits = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of one part; 0 when it is empty, not all digits, or too long to be a version part.
std::int64_t PartValue(std::string_view p) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow an int64.
  if (p.empty() || p.size() > 18) return 0;
  std::int64_t v = 0;
  for (char c : p) {
    if (!IsDigit(c)) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::array<std::int64_t, kParts> Parts(std::string_view v) {
  std::array<std::int64_t, kParts> out{};
  for (std::size_t i = 0; i < kParts; ++i) {
    const auto dot = v.find('.');
    out[i] = PartValue(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    // Text after a fourth dot is never read, as the loop ends with the fourth part.
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool VersionValida(std::string_view v) {
  std::size_t parts = 0;
  while (true) {
    const auto dot = v.find('.');
    const std::string_view p = v.substr(0, dot);
    // Also refuses the empty text, "1..2" and "1.2.", whose last part is empty.
    if (p.empty() || p.size() > kMaxDigits) return false;
    for (char c : p) {
      if (!IsDigit(c)) return false;
    }
    if (++parts > kParts) return false;
    if (dot == std::string_view::npos) return true;
    v.remove_prefix(dot + 1);
  }
}

int Comparar(std::string_view a, std::string_view b) {
  const auto pa = Parts(a), pb = Parts(b);
  for (std::size_t i = 0; i < kParts; ++i) {
    // The first differing part decides, as a number: "1.10" is above "1.9" because 10 > 9, and
    // "1.2" equals "1.2.0".
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace actualiza
