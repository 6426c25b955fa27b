// Device contexts of the screen: the whole virtual screen or one monitor of the current backend.
#pragma once

#include "win/gdi/GdiTypes.h"
#include "win/ui/Messages.h"

namespace win {

// A DC of the whole screen for null or the desktop window; a window of the layer gives a DC on its
// surface (win/ui/Paint.h); null for any other window.
HDC GetDC(HWND hwnd);
// Frees a DC from GetDC; 1 when it was one, else 0.
int ReleaseDC(HWND hwnd, HDC hdc);
// driver "DISPLAY": device null for the whole screen, or a monitor's device name; null otherwise.
// A monitor's DC has its origin at the monitor's top-left corner and its size.
HDC CreateDC(const char* driver, const char* device, const char* output, const void* mode);
// Logical (0, 0) of a screen DC maps to the screen point org (device = logical + org).
BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* previous);

}  // namespace win
