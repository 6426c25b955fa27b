// The picture of a window of the layer with its visible children, as the presenter shows it,
// for automation and tests.
#pragma once

#include <string>

#include "win/gdi/GdiTypes.h"
#include "win/ui/Messages.h"

namespace win {

// A new 32-bit top-down DIB section of the window's size; null for a dead or empty window.
// Pending paints of the window's thread are not run here: call UpdateWindow on that thread first.
HBITMAP CreateWindowPicture(HWND hwnd);
// Writes the picture as a PNG file (to a temporary name, then renamed); false on any failure.
bool SaveWindowPicture(HWND hwnd, const std::string& path);
// Writes a 32-bit DIB section (or any DIB, through its colours) as PNG; false on failure.
bool SaveBitmapPng(HBITMAP bitmap, const std::string& path);

}  // namespace win
