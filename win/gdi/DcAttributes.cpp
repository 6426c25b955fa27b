// The drawing state of DCs: colours, modes, the current position and the selected pen, brush, font.
#include "win/gdi/DcAttributes.h"

#include <utility>

#include "win/gdi/DeviceContext.h"
#include "win/gdi/PenBrush.h"

namespace win {
namespace {

// Runs change on the DC under the table's lock; fallback for a dead DC.
template <class T, class F>
T WithDC(HDC hdc, T fallback, F change) {
  // The guard lives until the function returns, so change runs entirely under the lock and a swap
  // of old and new values cannot be interleaved with another call made through here.
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  return dc ? change(*dc) : fallback;
}

template <class T>
T Swap(T& slot, T value) {
  T previous = slot;
  slot = value;
  return previous;
}

}  // namespace

HGDIOBJ SelectDrawingObject(const GdiTable::Guard& guard, DeviceContext& dc, std::shared_ptr<GdiObject> object) {
  // The switch picks the DC field and the matching stock object together; a kind without a slot
  // returns null and leaves the DC as it was.
  std::shared_ptr<GdiObject>* slot = nullptr;
  int stock = 0;
  switch (object->Kind()) {
    case GdiKind::Pen: slot = &dc.pen; stock = BLACK_PEN; break;
    case GdiKind::Brush: slot = &dc.brush; stock = WHITE_BRUSH; break;
    case GdiKind::Font: slot = &dc.font; stock = DEFAULT_GUI_FONT; break;
    default: return nullptr;
  }
  std::shared_ptr<GdiObject> previous = std::exchange(*slot, std::move(object));
  // An empty slot means the stock object is in effect. Reporting its handle gives the caller
  // something to select back later, even after the first selection.
  if (!previous) previous = StockObject(guard, stock);
  return previous ? previous->Handle() : nullptr;
}

COLORREF SetTextColor(HDC hdc, COLORREF colour) {
  // The top byte is dropped, so 0x02123456 is stored as 0x123456. A stored colour therefore cannot
  // equal CLR_INVALID, and that result stays unambiguous.
  return WithDC(hdc, CLR_INVALID, [&](DeviceContext& dc) { return Swap(dc.textColour, colour & 0xFFFFFF); });
}
COLORREF GetTextColor(HDC hdc) {
  return WithDC(hdc, CLR_INVALID, [](DeviceContext& dc) { return dc.textColour; });
}
COLORREF SetBkColor(HDC hdc, COLORREF colour) {
  return WithDC(hdc, CLR_INVALID, [&](DeviceContext& dc) { return Swap(dc.bkColour, colour & 0xFFFFFF); });
}
COLORREF GetBkColor(HDC hdc) {
  return WithDC(hdc, CLR_INVALID, [](DeviceContext& dc) { return dc.bkColour; });
}
int SetBkMode(HDC hdc, int mode) {
  // Checked before the lookup, so a bad mode changes nothing; 0 is neither of the two modes and
  // can serve as the failure result.
  if (mode != TRANSPARENT && mode != OPAQUE) return 0;
  return WithDC(hdc, 0, [&](DeviceContext& dc) { return Swap(dc.bkMode, mode); });
}
int GetBkMode(HDC hdc) {
  return WithDC(hdc, 0, [](DeviceContext& dc) { return dc.bkMode; });
}
int SetStretchBltMode(HDC hdc, int mode) {
  // The range test relies on the stretch modes being consecutive numbers, with both ends allowed.
  if (mode < BLACKONWHITE || mode > HALFTONE) return 0;
  return WithDC(hdc, 0, [&](DeviceContext& dc) { return Swap(dc.stretchMode, mode); });
}
int GetStretchBltMode(HDC hdc) {
  return WithDC(hdc, 0, [](DeviceContext& dc) { return dc.stretchMode; });
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous) {
  return WithDC(hdc, FALSE, [&](DeviceContext& dc) {
    // The old position is handed out before it is overwritten; callers that do not need it pass
    // null, as SetPosition does.
    if (previous) *previous = dc.position;
    dc.position = POINT{x, y};
    return TRUE;
  });
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  if (!dc) return nullptr;
  std::shared_ptr<GdiObject> object;
  // An empty slot is resolved to its stock object without storing it in the DC. Other types leave
  // object null.
  if (type == OBJ_PEN) object = dc->pen ? dc->pen : StockObject(guard, BLACK_PEN);
  else if (type == OBJ_BRUSH) object = dc->brush ? dc->brush : StockObject(guard, WHITE_BRUSH);
  else if (type == OBJ_FONT) object = dc->font ? dc->font : StockObject(guard, DEFAULT_GUI_FONT);
  return object ? object->Handle() : nullptr;
}

}  // namespace win
