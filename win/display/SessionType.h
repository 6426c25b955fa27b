// Whether the desktop this process serves is a Wayland session: there the X display holds only
// the programs that run under XWayland, so the X11 backend would show a black screen.
#pragma once

#include <string_view>

namespace win {

// The choice from what is known of the session, in this order: logind's Type of the session
// ("wayland" or "x11" decide; anything else, empty included, does not), XDG_SESSION_TYPE (any
// non-empty value decides), else a WAYLAND_DISPLAY that is set and not empty.
bool IsWaylandSessionType(std::string_view logindType, std::string_view xdgSessionType,
                          std::string_view waylandDisplay);

// The choice for this process's own session: logind asked when the layer's sessions come from it,
// then the environment.
bool WaylandSession();

// The current screen is the X display of a Wayland session: only XWayland's windows are on it, so
// it cannot be served (the virtual desktop can be, whatever the session).
bool XWaylandScreen();

}  // namespace win
