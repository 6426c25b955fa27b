// The drawing state a DC keeps: text and background colours, background mode, stretch mode, the
// current position, and the pen, brush and font selected into it (through SelectObject).
#pragma once

#include <memory>

#include "win/gdi/DrawTypes.h"
#include "win/gdi/GdiTable.h"

namespace win {

// Each gives the previous value, CLR_INVALID (colours) or 0 for a dead DC.
COLORREF SetTextColor(HDC hdc, COLORREF colour);
COLORREF GetTextColor(HDC hdc);
COLORREF SetBkColor(HDC hdc, COLORREF colour);
COLORREF GetBkColor(HDC hdc);
int SetBkMode(HDC hdc, int mode);  // TRANSPARENT or OPAQUE
int GetBkMode(HDC hdc);
int SetStretchBltMode(HDC hdc, int mode);
int GetStretchBltMode(HDC hdc);
BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous);
// The pen, brush or font selected now (OBJ_PEN, OBJ_BRUSH, OBJ_FONT); null otherwise.
HGDIOBJ GetCurrentObject(HDC hdc, UINT type);

class DeviceContext;
// SelectObject's part for pens, brushes and fonts, under the table's lock; the handle replaced.
HGDIOBJ SelectDrawingObject(const GdiTable::Guard& guard, DeviceContext& dc, std::shared_ptr<GdiObject> object);

}  // namespace win
