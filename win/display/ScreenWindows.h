// Top-level windows of the screen (X11 windows, or the virtual desktop's one desktop window) as
// window handles. Their handles are apart from the window layer's own windows.
#pragma once

#include "win/display/ScreenTypes.h"
#include "win/ui/Messages.h"

namespace win {

HWND GetDesktopWindow();
// The window with the input focus (its top-level window); the desktop window when none.
HWND GetForegroundWindow();
// The top-level window under the point; the desktop window when none.
HWND WindowFromPoint(POINT point);
// Screen coordinates; the layer's own windows answer too (win/ui/WindowGeometry.h).
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL IsWindowVisible(HWND hwnd);
// Whether hwnd is a handle of this header's kind.
bool IsScreenWindow(HWND hwnd);

}  // namespace win
