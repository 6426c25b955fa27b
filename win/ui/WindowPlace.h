// Where a top-level window goes when it is centred: over its owner or over a monitor's work area,
// the window manager's frame around it kept inside that work area.
#pragma once

#include "win/gdi/DrawTypes.h"
#include "win/ui/Messages.h"

namespace win {

// The window's own rectangle (the manager's frame goes around it) centred over a shown owner, else
// over the work area of the primary monitor, moved so that it and the frame stay in the work area.
RECT CentredPlace(HWND owner, SIZE size, const RECT& frame);
// Moves the window to its centred place (DS_CENTER).
void CentreWindow(HWND hwnd, HWND owner);

}  // namespace win
