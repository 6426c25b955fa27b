// The layer's own balloon, for desktops without a notification service: a small topmost window
// with the title and text at the top right of the screen, gone after its time or a click.
#pragma once

#include "win/gdi/GdiTypes.h"
#include "win/ui/TrayHost.h"

namespace win::detail {

constexpr const char* kBalloonClass = "HalvekTrayBalloon";
constexpr UINT kDefaultBalloonMs = 10000;

// On the calling thread, which must run a message loop: the icon's window then gets
// NIN_BALLOONUSERCLICK (a click on it), NIN_BALLOONTIMEOUT (its time is up) or NIN_BALLOONHIDE (a
// newer balloon of the icon replaced it). Null when the window cannot be made.
HWND ShowOwnBalloon(HWND iconWindow, UINT id, const TrayBalloonView& balloon);

// The face of balloons and tooltips: all filled with the tooltip background and framed, text to
// follow in the tooltip text colour on it.
void PaintTipFace(HDC dc, const RECT& all);

}  // namespace win::detail
