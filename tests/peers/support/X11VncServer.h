// x11vnc serving an Xvfb display on a free loopback port, with a VNC password file; ready once
// its log says it listens. Options keep pixels exact (no cursor drawn) and updates prompt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/XvfbServer.h"

namespace peers {

class X11VncServer {
 public:
  // `extra` goes after the standard options, e.g. {"-rfbversion", "3.3"}. Throws
  // std::runtime_error when x11vnc does not listen within a few seconds.
  X11VncServer(const XvfbServer& display, const std::string& passwordFile, const std::vector<std::string>& extra = {});

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace peers
