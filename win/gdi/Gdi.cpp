// Device contexts, selection and deletion of drawing objects, and single-pixel access.
#include "win/gdi/Gdi.h"

#include "win/gdi/DcAttributes.h"
#include "win/gdi/DeviceContext.h"

namespace win {
namespace {

// Resolves handles through the shared object table and acts on the objects found. The public calls
// hold the table's lock from lookup to result, so a handle cannot die halfway. Selecting a bitmap
// links both sides: the DC holds its target, and the bitmap's selectedInto names the DC.
// SelectObject and DeleteDC keep these links in step, and DeleteObject relies on them to refuse a
// bitmap in use.
template <class H>
H Enter(const GdiTable::Guard& guard, std::shared_ptr<GdiObject> object) {
  return static_cast<H>(GdiTable::Instance().Insert(guard, std::move(object)));
}

}  // namespace

HDC CreateCompatibleDC(HDC hdc) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  // The given DC is only checked for being alive; nothing is copied from it, and null is accepted.
  if (hdc && !table.Find<DeviceContext>(guard, hdc)) return nullptr;
  // Starting with the stock bitmap means the first selection has a previous object to return.
  return Enter<HDC>(guard, std::make_shared<DeviceContext>(DeviceContext::Type::Memory, Bitmap::Stock(guard)));
}

// A null surface makes a DC with no target, for which GetPixel and SetPixel return CLR_INVALID.
// Any other handle must name a DIB section.
HDC CreateSurfaceDC(HBITMAP surface) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  std::shared_ptr<Bitmap> bitmap;
  if (surface) {
    bitmap = table.Find<Bitmap>(guard, surface);
    if (!bitmap || !bitmap->IsDib()) return nullptr;
  }
  return Enter<HDC>(guard, std::make_shared<DeviceContext>(DeviceContext::Type::Surface, std::move(bitmap)));
}

BOOL DeleteDC(HDC hdc) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  if (!dc) return FALSE;
  // Unlinks the bitmap so that it can be selected again or deleted. Only memory DCs set the link,
  // and comparing it with hdc leaves alone a bitmap that does not name this DC, such as the stock
  // one.
  if (dc->GetType() == DeviceContext::Type::Memory && dc->Target() && dc->Target()->selectedInto == hdc)
    dc->Target()->selectedInto = nullptr;
  // Drops the target even if someone else still holds a reference to the DC object.
  dc->SetTarget(nullptr);
  table.Erase(guard, hdc);
  return TRUE;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  if (!dc) return nullptr;
  // Pens, brushes and fonts go to any type of DC, so they are handled before the memory-DC check
  // that applies to bitmaps.
  if (auto drawing = table.Find(guard, object); drawing && (drawing->Kind() == GdiKind::Pen ||
      drawing->Kind() == GdiKind::Brush || drawing->Kind() == GdiKind::Font)) {
    return SelectDrawingObject(guard, *dc, std::move(drawing));
  }
  auto bitmap = table.Find<Bitmap>(guard, object);
  if (!bitmap || dc->GetType() != DeviceContext::Type::Memory) return nullptr;
  std::shared_ptr<Bitmap> old = dc->Target();
  // Selecting the current bitmap again succeeds without change. This has to precede the
  // selectedInto test, which would refuse the bitmap because of its link to this very DC.
  if (bitmap == old) return object;
  // One memory DC at a time, as on the platform; the stock bitmap is shared by all of them.
  if (!bitmap->IsStock()) {
    // The last refusal comes before anything is changed, so a failed call leaves the old selection
    // whole.
    if (bitmap->selectedInto) return nullptr;
    bitmap->selectedInto = hdc;
  }
  // When B replaces A, A loses its link and may then be deleted or selected into another DC.
  if (old && !old->IsStock()) old->selectedInto = nullptr;
  dc->SetTarget(std::move(bitmap));
  return old ? old->Handle() : nullptr;
}

BOOL DeleteObject(HGDIOBJ object) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto found = table.Find(guard, object);
  // DCs go through DeleteDC, cursors through DestroyCursor.
  if (!found || found->Kind() == GdiKind::DeviceContext || found->Kind() == GdiKind::Cursor) return FALSE;
  // Only a selected bitmap blocks deletion. A DC refers to its pen, brush and font through shared
  // pointers, so erasing their handles does not destroy objects it still holds.
  if (found->Kind() == GdiKind::Bitmap && static_cast<Bitmap&>(*found).selectedInto) return FALSE;
  return table.Erase(guard, object) ? TRUE : FALSE;
}

DWORD GetObjectType(HGDIOBJ object) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto found = table.Find(guard, object);
  if (!found) return 0;
  switch (found->Kind()) {
    case GdiKind::DeviceContext:
      // Surface and screen DCs both report OBJ_DC.
      return static_cast<DeviceContext&>(*found).GetType() == DeviceContext::Type::Memory ? OBJ_MEMDC : OBJ_DC;
    case GdiKind::Bitmap:
      return OBJ_BITMAP;
    case GdiKind::Palette:
      return OBJ_PAL;
    case GdiKind::Region:
      return OBJ_REGION;
    case GdiKind::Cursor:
      return 0;  // not a drawing object on the platform either
    case GdiKind::Pen:
      return OBJ_PEN;
    case GdiKind::Brush:
      return OBJ_BRUSH;
    case GdiKind::Font:
      return OBJ_FONT;
  }
  return 0;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  // A dead handle and a DC without a target give the same answer.
  if (!dc || !dc->Target()) return CLR_INVALID;
  return dc->Target()->GetPixel(x, y);
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  if (!dc || !dc->Target()) return CLR_INVALID;
  return dc->Target()->SetPixel(x, y, colour);
}

}  // namespace win
