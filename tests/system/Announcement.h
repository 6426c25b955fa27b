// What the Orvane program prints first: its port and its session password.
#pragma once

#include <optional>
#include <string>

#include "tests/peers/support/Process.h"

namespace systemtest {

struct Served {
  std::string port;
  std::string password;
};

// Reads "port N" and "password P" from the program's first two lines.
inline std::optional<Served> ReadAnnouncement(peers::Process& orvane) {
  Served s;
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> line = orvane.ReadLine(peers::Millis(15000));
    if (!line) return std::nullopt;
    if (line->rfind("port ", 0) == 0) s.port = line->substr(5);
    if (line->rfind("password ", 0) == 0) s.password = line->substr(9);
  }
  if (s.port.empty() || s.password.empty()) return std::nullopt;
  return s;
}

}  // namespace systemtest
