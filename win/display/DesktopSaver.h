// The desktop's screen saver service on the session bus (org.freedesktop.ScreenSaver), which the
// desktops' lockers and idle timers honour. An inhibit is held on a connection of this process,
// so the desktop drops it by itself when the process ends, however it ends.
#pragma once

namespace win::detail {

bool DesktopSaverRuns();
// False when no service took the inhibit. Holding one already is success.
bool InhibitDesktopSaver();
bool DesktopSaverInhibited();
void UninhibitDesktopSaver();

}  // namespace win::detail
