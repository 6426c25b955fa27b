// x11vnc serving an Xvfb display on a free loopback port.
#include "tests/peers/support/X11VncServer.h"

#include <stdexcept>

#include "tests/peers/support/Programs.h"

namespace peers {

X11VncServer::X11VncServer(const XvfbServer& display, const std::string& passwordFile,
                           const std::vector<std::string>& extra) {
  std::string log;
  for (int attempt = 0; attempt < 3; ++attempt) {  // another test may take the port first
    const int port = FreeLoopbackPort();
    std::vector<std::string> argv = {"x11vnc", "-display", display.display(), "-rfbport", std::to_string(port),
                                     "-localhost", "-noipv6", "-rfbauth", passwordFile, "-forever", "-shared",
                                     "-nocursor", "-norc", "-nonap", "-wait", "5", "-defer", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(argv);
    const std::optional<std::string> line = process_->WaitForLine(
        Stream::kErr, {"Listening for VNC connections on TCP port", "Address already in use"}, Millis(15000));
    if (line && line->find("Listening") != std::string::npos) {
      // Its SIGTERM handler calls Xlib: landing while x11vnc is inside Xlib itself (as when a
      // viewer has just left) it deadlocks, and only the kill after the grace ends it.
      process_->SetStopGrace(Millis(5000));
      port_ = port;
      return;
    }
    log = process_->Output(Stream::kErr);
    process_.reset();
  }
  throw std::runtime_error("x11vnc did not start: " + log);
}

}  // namespace peers
