// Cursors: the current one of the screen, the system arrow, their masks and colour bitmaps, and
// drawing them into a DC.
#pragma once

#include "win/display/ScreenTypes.h"

namespace win {

constexpr DWORD CURSOR_SHOWING = 0x00000001;

struct CURSORINFO {
  DWORD cbSize = 0;  // sizeof(CURSORINFO) or 20
  DWORD flags = 0;
  HCURSOR hCursor = nullptr;
  POINT ptScreenPos;
};

struct ICONINFO {
  BOOL fIcon = FALSE;
  DWORD xHotspot = 0;
  DWORD yHotspot = 0;
  HBITMAP hbmMask = nullptr;   // 1 bit; a monochrome cursor's holds the AND rows above the XOR rows
  HBITMAP hbmColor = nullptr;  // 32 bits with alpha, null for a monochrome cursor
};

// The only resource name LoadCursor knows without a module.
inline const char* const IDC_ARROW = reinterpret_cast<const char*>(32512);

constexpr UINT DI_MASK = 0x0001;
constexpr UINT DI_IMAGE = 0x0002;
constexpr UINT DI_NORMAL = 0x0003;
constexpr UINT DI_COMPAT = 0x0004;
constexpr UINT DI_DEFAULTSIZE = 0x0008;

// The screen's cursor now: the handle stays the same while the shape does, so a new handle
// means a new shape. Handles of the screen and of LoadCursor are shared: never destroy them.
HCURSOR GetCursor();
BOOL GetCursorInfo(CURSORINFO* info);
BOOL GetCursorPos(POINT* pos);
BOOL SetCursorPos(int x, int y);
HCURSOR LoadCursor(void* instance, const char* name);  // instance null, IDC_ARROW
// The caller deletes both bitmaps.
BOOL GetIconInfo(HICON icon, ICONINFO* info);
// Draws at (x, y) of the DC's bitmap: DI_IMAGE alone copies the image (a monochrome one as its XOR
// mask in black and white), DI_NORMAL applies the masks or the alpha. Size 0 (or DI_DEFAULTSIZE):
// the cursor's own.
BOOL DrawIconEx(HDC hdc, int x, int y, HICON icon, int width, int height, UINT step, void* brush, UINT flags);
// Frees a cursor made by CreateCursorFromImage; shared cursors stay.
BOOL DestroyCursor(HCURSOR cursor);

// The system arrow: monochrome, 32 × 32, hot spot (0, 0).
CursorImage ArrowCursorImage();
// An ARGB image as a cursor: monochrome when every pixel is opaque black, opaque white or fully
// transparent, else colour.
CursorImage CursorFromArgb(LONG width, LONG height, POINT hotSpot, std::vector<DWORD> argb);

// A cursor object holding a copy of image (not shared).
HCURSOR CreateCursorFromImage(const CursorImage& image);
// The image of a cursor; false for a dead handle.
bool GetCursorImage(HCURSOR cursor, CursorImage& image);

}  // namespace win
