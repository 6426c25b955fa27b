// Display affinity of the layer's top-level windows: a window shown on the monitors but kept out of
// the screen's capture, where the screen can do so.
#pragma once

#include "win/ui/Messages.h"

namespace win {

constexpr DWORD WDA_NONE = 0x00000000;
constexpr DWORD WDA_EXCLUDEFROMCAPTURE = 0x00000011;

// WDA_EXCLUDEFROMCAPTURE: where the current screen composes the layer's windows itself (the virtual
// desktop), the window's picture as now painted is placed on its monitors at the window's rectangle
// and left out of the screen's capture; call again after repainting. A plain X server draws every
// window into the root that is captured and cannot keep one out: FALSE with ERROR_NOT_SUPPORTED.
// WDA_NONE takes the window off the compositor (before destroying it). Other values: 87.
BOOL SetWindowDisplayAffinity(HWND hwnd, DWORD affinity);

}  // namespace win
