// Moving pixels between device contexts and reading them out: bit-block transfers (also from the
// screen DC), DIB reads in any supported format, compatible bitmaps, device capabilities, palettes.
#pragma once

#include "win/gdi/GdiTypes.h"

namespace win {

// A bitmap in the format of the DC: the screen's for a screen DC, the selected bitmap's for a
// memory DC (monochrome while it holds the stock bitmap). Rows bottom-up, zero-filled.
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height);

// rop SRCCOPY, optionally with CAPTUREBLT. The source is a screen DC or a DC with a bitmap; the
// destination a DC with a bitmap. Areas are clipped to both; overlapping copies within one bitmap
// are done as if through a copy. Formats differ: each pixel goes through its colour.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int x1, int y1, DWORD rop);

// usage DIB_RGB_COLORS. With bits null: when info's biBitCount is 0 fills the header with the
// bitmap's own format (16 and 32 bits as BI_BITFIELDS), else the colour table or masks of the
// format info names. With bits: lines scan lines from start, counted from the bottom of the bitmap,
// converted to info's format and stored top row first when biHeight < 0, else bottom row first.
// The number of lines copied (or non-zero for the queries), 0 on failure.
int GetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage);
// Rows top down, bmWidthBytes each (GetObject); bytes copied, 0 on failure.
LONG GetBitmapBits(HBITMAP bitmap, LONG bytes, void* bits);

// HORZRES, VERTRES, BITSPIXEL, PLANES, NUMCOLORS, RASTERCAPS, SIZEPALETTE of the screen for screen
// and memory DCs alike (a memory DC is compatible with the screen); LOGPIXELSX and LOGPIXELSY give
// 96; 0 for an unknown index.
int GetDeviceCaps(HDC hdc, int index);
// The screen's colour table of a palette format; 0 entries for true colour.
UINT GetSystemPaletteEntries(HDC hdc, UINT start, UINT count, PALETTEENTRY* entries);
// Keeps the palette with a memory DC; the previous one (null the first time).
HPALETTE SelectPalette(HDC hdc, HPALETTE palette, BOOL background);
// The entries of the selected palette; GDI_ERROR without one.
UINT RealizePalette(HDC hdc);
BOOL GdiFlush();

}  // namespace win
