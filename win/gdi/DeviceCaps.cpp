// What a DC can do and its palettes: every DC here is the screen's or compatible with it, so the
// capabilities are the current screen's.
#include <algorithm>

#include "win/display/Screen.h"
#include "win/gdi/Blit.h"
#include "win/gdi/DeviceContext.h"
#include "win/gdi/DrawTypes.h"

namespace win {
namespace {

// Answers capability and palette queries, using the current screen for what the hardware offers
// and the DC for its area and selected palette. FindDC gives up the table's lock on return, so the
// screen is queried without it, while the shared pointer keeps the DC alive. SelectPalette and
// RealizePalette hold the lock throughout, since they work on the DC's own palette.
std::shared_ptr<DeviceContext> FindDC(HDC hdc) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return table.Find<DeviceContext>(guard, hdc);
}

}  // namespace

int GetDeviceCaps(HDC hdc, int index) {
  std::shared_ptr<DeviceContext> dc = FindDC(hdc);
  if (!dc) return 0;
  std::shared_ptr<Screen> screen = CurrentScreen();
  ScreenFormat format = screen->Format();
  // The full screen size remains the answer when no monitor is marked primary.
  RECT area{0, 0, format.width, format.height};
  if (dc->GetType() == DeviceContext::Type::Screen && !dc->wholeScreen) {
    GdiTable::Guard guard = GdiTable::Instance().Lock();
    area = dc->screenArea;
  } else {
    // The whole screen reports the primary monitor's size, as the platform's screen DC does.
    for (const MonitorDesc& m : screen->Monitors())
      if (m.primary) area = m.rect;
  }
  switch (index) {
    case HORZRES:
      return area.right - area.left;
    case VERTRES:
      return area.bottom - area.top;
    case BITSPIXEL:
      return format.bitsPerPixel;
    case PLANES:
      return 1;
    case NUMCOLORS:
      // Without a palette there is no table to count, which is reported as -1.
      return format.palette ? 256 : -1;
    case RASTERCAPS:
      return RC_BITBLT | RC_DI_BITMAP | RC_DIBTODEV | RC_STRETCHBLT | (format.palette ? RC_PALETTE : 0);
    case SIZEPALETTE:
      return format.palette ? 256 : 0;
    case LOGPIXELSX:
    case LOGPIXELSY:
      return kDefaultDpi;
    default:
      return 0;
  }
}

UINT GetSystemPaletteEntries(HDC hdc, UINT start, UINT count, PALETTEENTRY* entries) {
  if (!FindDC(hdc)) return 0;
  std::vector<PALETTEENTRY> palette = CurrentScreen()->Palette();
  // Tested first so that the subtraction cannot wrap: with 256 entries, start 250 and count 20, n
  // is 6.
  if (start >= palette.size()) return 0;
  UINT n = std::min<UINT>(count, static_cast<UINT>(palette.size()) - start);
  // A null buffer asks for the table's size, whatever count says.
  if (!entries) return static_cast<UINT>(palette.size());
  std::copy_n(palette.begin() + start, n, entries);
  return n;
}

HPALETTE SelectPalette(HDC hdc, HPALETTE palette, BOOL) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  auto found = table.Find<Palette>(guard, palette);
  // Both handles are checked before anything moves, so a bad one leaves the selection intact.
  if (!dc || !found) return nullptr;
  std::shared_ptr<Palette> previous = std::move(dc->palette);
  dc->palette = std::move(found);
  return previous ? static_cast<HPALETTE>(previous->Handle()) : nullptr;
}

UINT RealizePalette(HDC hdc) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  if (!dc || !dc->palette) return GDI_ERROR;
  // Only the count is reported; the screen's palette is not changed.
  return static_cast<UINT>(dc->palette->Entries().size());
}

}  // namespace win
