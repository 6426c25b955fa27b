// The layer's own balloon, for desktops without a notification service: a small topmost window
// with the title and text next to the tray icon (at the top right of the work area when the icon's
// place is not known), gone after its time or a click.
#pragma once

#include <optional>

#include "win/gdi/GdiTypes.h"
#include "win/ui/TrayHost.h"

namespace win::detail {

constexpr const char* kBalloonClass = "HalvekTrayBalloon";
constexpr UINT kDefaultBalloonMs = 10000;

// On the calling thread, which must run a message loop: the icon's window then gets
// NIN_BALLOONUSERCLICK (a click on it), NIN_BALLOONTIMEOUT (its time is up) or NIN_BALLOONHIDE (a
// newer balloon of the icon replaced it). Null when the window cannot be made. `anchor` is the
// icon's rectangle on the screen: the balloon sits beside it, inside the work area of its monitor.
HWND ShowOwnBalloon(HWND iconWindow, UINT id, const TrayBalloonView& balloon,
                    const std::optional<RECT>& anchor = std::nullopt);

// Where a balloon of that size goes beside the icon at `anchor` (none: the top right corner),
// inside the work area `work`: below an icon in the upper half of the work area, above one in the
// lower half, its right edge at the icon's.
RECT PlaceBalloon(const std::optional<RECT>& anchor, const RECT& work, int width, int height);

// The face of balloons and tooltips: all filled with the tooltip background and framed, text to
// follow in the tooltip text colour on it.
void PaintTipFace(HDC dc, const RECT& all);

}  // namespace win::detail
