// Solid fills: the colour is encoded once and stored pixel by pixel, clipped to the bitmap.
#include "win/gdi/Fill.h"

#include <algorithm>

#include "win/gdi/DeviceContext.h"

namespace win {

BOOL FillSolidRect(HDC hdc, const RECT& rect, COLORREF colour) {
  std::shared_ptr<Bitmap> target;
  {
    GdiTable& table = GdiTable::Instance();
    auto guard = table.Lock();
    auto dc = table.Find<DeviceContext>(guard, hdc);
    if (!dc || !dc->Target() || !dc->Target()->IsDib()) return FALSE;
    target = dc->Target();
  }
  const LONG left = std::max<LONG>(rect.left, 0), top = std::max<LONG>(rect.top, 0);
  const LONG right = std::min<LONG>(rect.right, target->Width());
  const LONG bottom = std::min<LONG>(rect.bottom, target->Height());
  const DWORD value = target->Format().Encode(colour);
  for (LONG y = top; y < bottom; ++y)
    for (LONG x = left; x < right; ++x) target->SetValue(x, y, value);
  return TRUE;
}

}  // namespace win
