// The drawing layer's calls, named and behaving as the programs expect of the platform:
// device contexts, DIB sections with direct pixel access, palettes and regions.
#pragma once

#include <cstddef>

#include "win/gdi/GdiTypes.h"

namespace win {

// A memory DC holding the stock 1 × 1 monochrome bitmap; hdc may be null (the screen) or a DC.
HDC CreateCompatibleDC(HDC hdc);
// A DC that draws onto surface without selecting it (the window layer's GetDC and the screen DC
// are built on it); surface may be null for a window without one. Bitmaps cannot be selected into it.
HDC CreateSurfaceDC(HBITMAP surface);
// Frees the DC; a bitmap selected into it becomes free to select elsewhere or delete.
BOOL DeleteDC(HDC hdc);

// Selects a bitmap into a memory DC and returns the one it replaces. Null when the DC is not a
// memory DC or the bitmap is selected into another DC. Pens, brushes and fonts go into any DC and
// give the one they replace (a stock object at first). Palettes and regions are not selectable here.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
// FALSE for a DC (DeleteDC frees those), a bitmap still selected into a DC, or a dead handle.
BOOL DeleteObject(HGDIOBJ object);
// OBJ_MEMDC, OBJ_DC, OBJ_BITMAP, OBJ_PAL, OBJ_REGION; 0 for a dead handle.
DWORD GetObjectType(HGDIOBJ object);

// Bytes of one DIB row: width × bits rounded up to whole 32-bit words; 0 for a width below 1.
std::size_t DibStride(LONG width, WORD bitCount);

// usage must be DIB_RGB_COLORS; hdc is not used. *bits (when bits is not null) receives the
// zero-filled pixels, rows of DibStride bytes, the first row in memory being the top one when
// biHeight is negative and the bottom one otherwise. Null (and *bits null) on failure.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO& info, UINT usage, void** bits);
// The bytes stored, 0 on failure. The DIBSECTION form fails for the stock bitmap.
int GetObject(HBITMAP bitmap, BITMAP& out);
int GetObject(HBITMAP bitmap, DIBSECTION& out);
int GetObject(HPALETTE palette, WORD& entryCount);
// The colour table of the 8-bit DIB section selected into hdc, from entry start; the number of
// entries read or written (0 when the DC holds no such bitmap).
UINT GetDIBColorTable(HDC hdc, UINT start, UINT count, RGBQUAD* colours);
UINT SetDIBColorTable(HDC hdc, UINT start, UINT count, const RGBQUAD* colours);

// Pixel (x, y) from the top left of the DC's bitmap; CLR_INVALID outside it.
COLORREF GetPixel(HDC hdc, int x, int y);
// Stores the nearest colour the format holds and returns it; CLR_INVALID outside the bitmap.
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour);

// Null unless 1 to 256 entries are given.
HPALETTE CreatePalette(const LOGPALETTE& palette);
UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries);

// The corners are put in order; right and bottom are outside the region.
HRGN CreateRectRgn(int left, int top, int right, int bottom);
BOOL PtInRegion(HRGN region, int x, int y);
// The pixels inside the ellipse of the bounds, or inside the rectangle with corners rounded by a
// width × height ellipse, row by row; null for bounds beyond 65535 pixels a side.
HRGN CreateEllipticRgn(int left, int top, int right, int bottom);
HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int width, int height);

}  // namespace win
