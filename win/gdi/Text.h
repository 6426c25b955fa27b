// Text output and measurement with the DC's font, colours and background mode (UTF-8 text).
#pragma once

#include "win/gdi/DrawTypes.h"

namespace win {

// count < 0: up to the terminating zero. TextOut's (x, y) is the top left of the text's cell.
BOOL TextOut(HDC hdc, int x, int y, const char* text, int count);
// ETO_OPAQUE fills rect with the background colour first; ETO_CLIPPED keeps the text inside rect.
BOOL ExtTextOut(HDC hdc, int x, int y, UINT options, const RECT* rect, const char* text, UINT count,
                const int* dx);
// The width and height the text takes on one line.
BOOL GetTextExtentPoint32(HDC hdc, const char* text, int count, SIZE* size);
BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* metrics);
// One line of text as the DC's font lays it out: the byte offset of the character boundary
// nearest to x (0 left of the text, the length right of it), and the x of a byte offset.
int TextIndexFromX(HDC hdc, const char* text, int count, int x);
int TextXFromIndex(HDC hdc, const char* text, int count, int index);
// Draws within rect by format (DT_*); '&' marks the next character underlined unless DT_NOPREFIX
// ("&&" is one '&'). DT_CALCRECT draws nothing: rect's right and bottom are set to fit the text
// (for DT_WORDBREAK the width stays and the lines are counted). The height of the text, 0 on failure.
int DrawText(HDC hdc, const char* text, int count, RECT* rect, UINT format);

}  // namespace win
