// What ends Strovin from outside its control window: SIGTERM, SIGHUP and SIGINT (systemctl stop, the
// end of the terminal, log-out), and logind removing the user's session. Each ends the control
// window's loop, so the entry stops the agent in order as after the quit command.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace strovin {

class SessionEnd {
 public:
  // onEnd runs once, on a thread of the watcher's own; logindSession: the session whose removal
  // ends the program (empty: logind is not watched).
  SessionEnd(std::function<void()> onEnd, const std::string& logindSession);
  ~SessionEnd();
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The logind session this process belongs to: XDG_SESSION_ID as the desktop sets it, else the id of
// the layer's own session where logind provides the sessions; empty when none is known.
std::string OwnLogindSession();

}  // namespace strovin
