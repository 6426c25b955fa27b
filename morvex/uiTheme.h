// The program's painted look: the dialog background bitmap (resource 280) and the menu brushes,
// made once on first use and kept until exit.
#pragma once

#include "win/gdi/DrawTypes.h"

constexpr win::UINT IDB_BACKGROUND = 280;
constexpr int kBackgroundRows = 500;
constexpr win::COLORREF kUiDarkBlue = win::RGB(22, 40, 74);
constexpr win::COLORREF kUiLightBlue = win::RGB(29, 95, 224);

// The colour of the background bitmap's row (0 = top; clamped to the bitmap).
win::COLORREF BackgroundRowColour(int row);
// 1 pixel wide, kBackgroundRows high, a vertical gradient.
win::HBITMAP UiBackgroundBitmap();
win::HBRUSH UiMenuBrush();       // dark blue
win::HBRUSH UiHighlightBrush();  // light blue
