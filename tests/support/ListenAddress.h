// Where a listening IPv4 socket of this machine is bound, as /proc shows it.
#pragma once

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace testsupport {

// The local address (eight hex digits, "0100007F" for 127.0.0.1) of the listener on the port.
inline std::optional<std::string> ListenAddress(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (int n = 0; n < 100000 && std::getline(tcp, line); ++n) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() == 13 && local.substr(9) == wanted) return local.substr(0, 8);
  }
  return std::nullopt;
}

}  // namespace testsupport
