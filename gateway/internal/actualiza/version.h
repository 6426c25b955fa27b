// Orvane's version texts: which are valid and how two compare.
#pragma once

#include <string_view>

namespace actualiza {

// 1 to 4 parts separated by '.', each 1 to 6 ASCII digits.
bool VersionValida(std::string_view v);

// Part by part over exactly 4 parts as decimal numbers; a missing or non-numeric part counts as 0.
// -1, 0 or 1.
int Comparar(std::string_view a, std::string_view b);

}  // namespace actualiza
