// The session's type: logind's record of the process's session, else the environment.
#include "win/display/SessionType.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "win/display/Screen.h"
#include "win/display/X11Screen.h"
#include "win/sys/Logind.h"
#include "win/sys/Sessions.h"

namespace win {
namespace {

std::string_view SessionEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// logind's Type of the process's own session (logind's id in XDG_SESSION_ID, else the layer's
// session number); empty when logind is not the source of sessions or does not know the session.
std::string LogindType() {
  if (!SessionsFromLogind()) return {};
  const std::string_view own = SessionEnv("XDG_SESSION_ID");
  const std::string id = !own.empty() ? std::string(own) : logind::SessionIdOf(CurrentSessionId());
  logind::Session session;
  if (!logind::GetSession(id, session)) return {};
  return session.type;
}

}  // namespace

bool IsWaylandSessionType(std::string_view logindType, std::string_view xdgSessionType,
                          std::string_view waylandDisplay) {
  if (logindType == "wayland") return true;
  if (logindType == "x11") return false;
  if (!xdgSessionType.empty()) return xdgSessionType == "wayland";
  return !waylandDisplay.empty();
}

bool WaylandSession() {
  return IsWaylandSessionType(LogindType(), SessionEnv("XDG_SESSION_TYPE"), SessionEnv("WAYLAND_DISPLAY"));
}

bool XWaylandScreen() {
  if (!WaylandSession()) return false;
  const std::shared_ptr<Screen> screen = CurrentScreen();
  return screen && IsX11Screen(*screen);
}

}  // namespace win
