// Cursors: the current one of the screen, the system arrow, their masks and colour bitmaps, and
// drawing them into a DC.
#pragma once

#include "win/display/ScreenTypes.h"

namespace win {

constexpr DWORD CURSOR_SHOWING = 0x00000001;
// The largest cursor side taken from a screen or made from an image (HiDPI and accessibility
// sizes pass); the shape encoders take the same.
constexpr LONG kMaxCursorSide = 1024;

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

// The system's cursors LoadCursor knows without a module.
inline const char* const IDC_ARROW = reinterpret_cast<const char*>(32512);
inline const char* const IDC_IBEAM = reinterpret_cast<const char*>(32513);
inline const char* const IDC_WAIT = reinterpret_cast<const char*>(32514);
inline const char* const IDC_CROSS = reinterpret_cast<const char*>(32515);
inline const char* const IDC_SIZENWSE = reinterpret_cast<const char*>(32642);
inline const char* const IDC_SIZENESW = reinterpret_cast<const char*>(32643);
inline const char* const IDC_SIZEWE = reinterpret_cast<const char*>(32644);
inline const char* const IDC_SIZENS = reinterpret_cast<const char*>(32645);
inline const char* const IDC_SIZEALL = reinterpret_cast<const char*>(32646);
inline const char* const IDC_NO = reinterpret_cast<const char*>(32648);
inline const char* const IDC_HAND = reinterpret_cast<const char*>(32649);
inline const char* const IDC_APPSTARTING = reinterpret_cast<const char*>(32650);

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
// instance null and one of the IDC_ names: one shared handle per name; else null.
HCURSOR LoadCursor(void* instance, const char* name);
// The IDC_ number of a system cursor (the display shows its own shape for it); 0 for any other.
// A system cursor's image is the arrow's.
UINT SystemCursorId(HCURSOR cursor);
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
