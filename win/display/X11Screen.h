// The X11 backend: the root window captured with MIT-SHM (or XGetImage), the cursor from XFixes,
// monitors from XRandR, input through XTest and the keyboard mapping, change hints from XDamage.
#pragma once

#include <memory>

#include "win/display/Screen.h"

namespace win {

struct X11Options {
  bool useShm = true;  // false forces the XGetImage path
};

// Null when the display cannot be opened or is not 8-, 16- or 24-bit TrueColor/PseudoColor.
std::shared_ptr<Screen> OpenX11Screen(const std::string& displayName, X11Options options = {});

// The screen is an X11 display (not the virtual desktop).
bool IsX11Screen(Screen& screen);

// Which path the last capture of an X11 screen took (tests check both paths).
bool X11LastCaptureUsedShm(Screen& screen);
// ... and whether it wrote into the caller's memory in place (a large DIB section's rows).
bool X11LastCaptureInPlace(Screen& screen);

}  // namespace win
