// Solid fills of a device context's bitmap: the opaque background fill of a text-output call,
// without the text.
#pragma once

#include "win/gdi/GdiTypes.h"

namespace win {

// Fills rect (right and bottom outside) of the DC's bitmap with the nearest colour its format
// holds; the part outside the bitmap is clipped. FALSE when the DC is dead or has no pixel memory.
BOOL FillSolidRect(HDC hdc, const RECT& rect, COLORREF colour);

}  // namespace win
