// The central-server double as a child process for tests: TLS with JSON lines on 127.0.0.1, driven
// through its stdin. HALVEK_CENTRAL_SERVER names the program.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/gateway/wire/child_process.h"

namespace halvektest {

using namespace std::chrono_literals;

// The central-server double: TLS with JSON lines on 127.0.0.1, driven through its stdin.
class CentralDouble {
 public:
  explicit CentralDouble(bool manualWelcome = false, const std::vector<std::string>& extraArgs = {}) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {HALVEK_CENTRAL_SERVER};
    if (manualWelcome) argv.push_back("--manual-welcome");
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    child_ = wiretest::ChildProcess::Start(argv);
    if (!child_) return;
    auto port = child_->WaitForLine("port ", 20s);
    auto pin = child_->WaitForLine("pin ", 20s);
    if (!port || !pin || !child_->WaitForLine("ready", 20s)) return;
    port_ = std::atoi(port->substr(5).c_str());
    pin_ = pin->substr(4);
  }
  bool Ok() const { return port_ > 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Pin() const { return pin_; }
  // The next output line holding needle; lines before it are passed over.
  std::optional<std::string> WaitFor(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    return child_->WaitForLine(needle, limit);
  }
  bool Command(const std::string& line) { return child_->WriteStdin(line + "\n"); }

 private:
  std::unique_ptr<wiretest::ChildProcess> child_;
  int port_ = 0;
  std::string pin_;
};

// A Strovin configuration that reaches the double through the relay only.
inline std::string RelayOnlyConfig(const CentralDouble& central) {
  return "{\"server\": \"" + central.Address() + "\", \"fingerprint\": \"" + central.Pin() +
         "\", \"disable_p2p\": true, \"upnp\": false}";
}

}  // namespace halvektest
