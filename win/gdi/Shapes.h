// Outlined and filled shapes with the DC's pen and brush, and lines. Right and bottom lie outside
// the shape, as on the platform; nothing is antialiased, so results are pixel-exact.
#pragma once

#include "win/gdi/DrawTypes.h"

namespace win {

// From the current position to (x, y), which becomes the current position; the end pixel is not drawn.
BOOL LineTo(HDC hdc, int x, int y);
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
// Corners are quarters of a width × height ellipse.
BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int width, int height);
BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom);
BOOL Polygon(HDC hdc, const POINT* points, int count);

}  // namespace win
