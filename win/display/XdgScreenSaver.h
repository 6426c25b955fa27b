// xdg-screensaver suspend: the desktop-neutral fallback where no screen saver service runs on the
// session bus. It is given a window of this process that is never mapped; the suspension lasts
// while the window exists, so it ends with the process's X connection, however the process ends.
#pragma once

#include <string>

namespace win::detail {

// False when the program is missing or refused; holding a suspension already is success.
bool SuspendWithXdgScreenSaver(const std::string& displayName);
bool XdgScreenSaverSuspended();
void ResumeXdgScreenSaver();

}  // namespace win::detail
