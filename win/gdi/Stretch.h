// Stretching and blending copies between DCs with bitmaps: nearest pixel (COLORONCOLOR and the
// default) or area-averaged (HALFTONE), and a constant-alpha blend.
#pragma once

#include "win/gdi/DrawTypes.h"

namespace win {

// rop SRCCOPY. Widths and heights must be positive; the destination is clipped to its bitmap and
// the source area must lie inside the source bitmap.
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int x1, int y1, int width1,
                int height1, DWORD rop);
// Each destination channel becomes (s × a + d × (255 − a) + 127) / 255 for the constant alpha a;
// with AC_SRC_ALPHA the source pixel's own alpha (premultiplied, 32-bit sources) scales it further.
BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int x1, int y1, int width1,
                int height1, BLENDFUNCTION blend);

}  // namespace win
