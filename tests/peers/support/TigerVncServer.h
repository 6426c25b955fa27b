// Xtigervnc (X server and RFB server in one) on a free display number and loopback port with
// VNC authentication; the blacklist is off so wrong-password tests do not lock later logins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/peers/support/Process.h"

namespace peers {

class TigerVncServer {
 public:
  // Throws std::runtime_error when it does not listen within a few seconds.
  TigerVncServer(int width, int height, const std::string& passwordFile, const std::vector<std::string>& extra = {});

  const std::string& display() const { return display_; }
  std::vector<std::string> Env() const { return {"DISPLAY=" + display_}; }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  std::string display_;
  int port_ = 0;
};

}  // namespace peers
