// Combining regions: the union of two regions into a third.
#pragma once

#include "win/gdi/GdiTypes.h"

namespace win {

constexpr int RGN_AND = 1;
constexpr int RGN_OR = 2;

// dest = a combined with b (only RGN_OR); dest may be a or b. ERROR (0) for a bad handle or mode,
// else NULLREGION (1), SIMPLEREGION (2) or COMPLEXREGION (3).
int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode);

}  // namespace win
