// Basic value types of the platform layer, named as the programs' code uses them.
#pragma once

#include <cstdint>

namespace win {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// GLib defines TRUE and FALSE as macros of the same values: a source that includes it first keeps
// them, and these constants are declared beside them.
#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#undef TRUE
#undef FALSE
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
#pragma pop_macro("TRUE")
#pragma pop_macro("FALSE")

}  // namespace win
