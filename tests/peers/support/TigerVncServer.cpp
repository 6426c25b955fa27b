// Xtigervnc on a free display number and loopback port.
#include "tests/peers/support/TigerVncServer.h"

#include <stdexcept>

#include "tests/peers/support/Programs.h"

namespace peers {

TigerVncServer::TigerVncServer(int width, int height, const std::string& passwordFile,
                               const std::vector<std::string>& extra) {
  std::string log;
  for (int attempt = 0; attempt < 3; ++attempt) {  // another test may take the port first
    const int port = FreeLoopbackPort();
    std::vector<std::string> argv = {"Xtigervnc", "-displayfd", "1", "-rfbport", std::to_string(port), "-localhost",
                                     "-SecurityTypes", "VncAuth", "-PasswordFile", passwordFile, "-UseBlacklist=0",
                                     "-geometry", std::to_string(width) + "x" + std::to_string(height), "-depth", "24",
                                     "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(argv);
    const std::string listening = "Listening for VNC connections on local interface(s), port " + std::to_string(port);
    // -displayfd 1 makes the server write its display number on stdout, so the line must be digits
    // alone: "5" becomes display ":5". No line, an empty one or other text counts as a failed
    // attempt.
    const std::optional<std::string> line = process_->ReadLine(Millis(15000));
    if (line && !line->empty() && line->find_first_not_of("0123456789") == std::string::npos &&
        process_->WaitForLine(Stream::kErr, {listening}, Millis(5000))) {
      display_ = ":" + *line;
      port_ = port;
      return;
    }
    // The log is read before reset() drops the process it comes from; the exception carries the
    // last attempt's log only.
    log = process_->Output(Stream::kErr);
    process_.reset();
  }
  throw std::runtime_error("Xtigervnc did not start: " + log);
}

}  // namespace peers
