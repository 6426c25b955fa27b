// Logical palettes.
#include "win/gdi/Palette.h"

#include "win/gdi/Gdi.h"

namespace win {

// Creates logical palettes and reads them back through the shared handle table, holding its lock
// for each lookup or insertion. Only the entries in use are copied from the fixed array, so the
// stored vector's size is the palette's entry count from then on. A full table yields a null
// handle, and a handle of another kind reads as 0.
HPALETTE CreatePalette(const LOGPALETTE& palette) {
  if (palette.palNumEntries < 1 || palette.palNumEntries > palette.palPalEntry.size()) return nullptr;
  std::vector<PALETTEENTRY> entries(palette.palPalEntry.begin(),
                                    palette.palPalEntry.begin() + palette.palNumEntries);
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return static_cast<HPALETTE>(table.Insert(guard, std::make_shared<Palette>(std::move(entries))));
}

UINT GetPaletteEntries(HPALETTE handle, UINT start, UINT count, PALETTEENTRY* entries) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto palette = table.Find<Palette>(guard, handle);
  if (!palette || !entries) return 0;
  const auto& all = palette->Entries();
  if (start >= all.size()) return 0;
  // The check above keeps this subtraction from wrapping, and start + count is never formed, so a
  // huge count cannot overflow. With 16 entries, start 10 and count 20 give 6.
  UINT n = count < all.size() - start ? count : static_cast<UINT>(all.size() - start);
  for (UINT i = 0; i < n; ++i) entries[i] = all[start + i];
  return n;
}

int GetObject(HPALETTE handle, WORD& entryCount) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto palette = table.Find<Palette>(guard, handle);
  if (!palette) return 0;
  entryCount = static_cast<WORD>(palette->Entries().size());
  return sizeof(WORD);
}

}  // namespace win
