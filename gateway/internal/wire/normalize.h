// Canonical forms of partner IDs, MAC addresses and certificate pins, so that what a user types
// and what the server sends compare equal.
#pragma once

#include <string>
#include <string_view>

namespace wire {

constexpr std::size_t kMaxIDDigits = 12;

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view text);

// "# 123 456 789" -> "123456789": trimmed, one leading '#' dropped, every blank removed; valid
// only as 1 to 12 ASCII digits, otherwise "".
std::string NormalizeID(std::string_view text);

// A 6-byte MAC ("00-1a-2b-3c-4d-5e", "00:1a:...", "001a.2b3c.4d5e") as "00:1A:2B:3C:4D:5E";
// anything else, longer hardware addresses included, gives "".
std::string NormalizeMAC(std::string_view text);

// Lower case with every ':', ' ' and '-' removed.
std::string NormalizeFingerprint(std::string_view text);

}  // namespace wire
