// DIB sections: creation, description and colour tables.
#include "win/gdi/DeviceContext.h"
#include "win/gdi/Gdi.h"

namespace win {
namespace {

// The 8-bit DIB section selected into a DC, or null.
std::shared_ptr<Bitmap> PaletteDib(const GdiTable::Guard& guard, HDC hdc) {
  auto dc = GdiTable::Instance().Find<DeviceContext>(guard, hdc);
  // The test admits any format with a colour table, 1-bit as well as 8-bit. The caller's guard has
  // to stay held while it uses that table.
  if (!dc || !dc->Target() || !dc->Target()->IsDib() || !dc->Target()->Format().HasColourTable())
    return nullptr;
  return dc->Target();
}

// Cuts a requested range to the table: 256 entries, start 250 and count 10 leave 6. Comparing
// count with size - start avoids the overflow that start + count could meet.
UINT TableSpan(const Bitmap& bitmap, UINT start, UINT count) {
  UINT size = bitmap.Format().ColourCount();
  if (start >= size) return 0;
  return count < size - start ? count : size - start;
}

}  // namespace

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO& info, UINT usage, void** bits) {
  // Cleared first, so every failure below leaves the caller with a null pointer.
  if (bits) *bits = nullptr;
  if (usage != DIB_RGB_COLORS) return nullptr;
  // A section made for a DC may be a blit target of the screen: large ones take its memory.
  std::shared_ptr<Bitmap> bitmap = Bitmap::CreateDib(info, hdc != nullptr);
  if (!bitmap) return nullptr;
  // Taken now because the bitmap is moved into the table below. The pixels belong to the bitmap,
  // so the pointer does not outlast it.
  BYTE* pixels = bitmap->Bits();
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto handle = static_cast<HBITMAP>(table.Insert(guard, std::move(bitmap)));
  if (handle && bits) *bits = pixels;
  return handle;
}

int GetObject(HBITMAP handle, BITMAP& out) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto bitmap = table.Find<Bitmap>(guard, handle);
  if (!bitmap) return 0;
  out = bitmap->Describe();
  return sizeof(BITMAP);
}

int GetObject(HBITMAP handle, DIBSECTION& out) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto bitmap = table.Find<Bitmap>(guard, handle);
  // The bitmap overload accepts any bitmap, while this one needs a DIB section to describe.
  if (!bitmap || !bitmap->IsDib()) return 0;
  out = bitmap->DescribeDib();
  return sizeof(DIBSECTION);
}

UINT GetDIBColorTable(HDC hdc, UINT start, UINT count, RGBQUAD* colours) {
  if (!colours) return 0;
  auto guard = GdiTable::Instance().Lock();
  auto bitmap = PaletteDib(guard, hdc);
  if (!bitmap) return 0;
  UINT n = TableSpan(*bitmap, start, count);
  for (UINT i = 0; i < n; ++i) colours[i] = bitmap->Format().Colour(start + i);
  return n;
}

UINT SetDIBColorTable(HDC hdc, UINT start, UINT count, const RGBQUAD* colours) {
  if (!colours) return 0;
  auto guard = GdiTable::Instance().Lock();
  auto bitmap = PaletteDib(guard, hdc);
  if (!bitmap) return 0;
  UINT n = TableSpan(*bitmap, start, count);
  // Pixels hold indexes, so a new entry recolours those already drawn with it.
  for (UINT i = 0; i < n; ++i) bitmap->Format().SetColour(start + i, colours[i]);
  return n;
}

}  // namespace win
