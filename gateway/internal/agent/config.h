// The agent's settings as the entry fills them; a field left zero takes the agent's default, and
// the network limits have their own record so tests can shorten them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/internal/wire/inventory.h"

namespace agent {

using LogFunc = std::function<void(std::string_view)>;
using WarnFunc = std::function<void(const std::string&)>;

inline constexpr std::string_view kDefaultServerPort = ":5938";
inline constexpr std::string_view kDefaultIPCAddr = "\\\\.\\pipe\\Strovin";
inline constexpr std::chrono::milliseconds kDefaultReplacedWait = std::chrono::minutes(5);

// Real-time limits on the server's connections (socket deadlines, not the layer's clock).
struct Timings {
  std::chrono::milliseconds connect{15000};    // TCP connect
  std::chrono::milliseconds handshake{15000};  // TLS handshake
  std::chrono::milliseconds welcome{30000};    // first answer to "hello"
  std::chrono::milliseconds silence{90000};    // any message while connected
};

struct Config {
  std::string Server;       // host:port; ":5938" is added when there is no ':'
  std::string Fingerprint;  // SHA-256 pin of the server's certificate
  std::string KeyFile;      // device key file
  std::chrono::milliseconds ReplacedWait{0};
  std::string IPCAddr;
  LogFunc Logger;
  std::string Tag;
  std::string AccountToken;
  std::string IdentityFile;
  std::string KnownHostsFile;
  bool RequireE2E = false;
  WarnFunc Warn;
  std::string P2PListen;
  bool DisableP2P = false;
  bool DisableUPnP = false;
  std::string UPnPDiscoveryAddr;
  std::vector<std::uint8_t> UpdateKey;  // 32-byte ed25519 public key
  std::string UpdateDir;
  std::function<std::string()> InstalledVersion;
  std::function<void(const std::string& installer, const std::string& version)> ApplyUpdate;
  std::chrono::milliseconds UpdateDelay{0};
  std::function<wire::Inventory()> Inventory;
  bool AllowWake = false;
  std::vector<int> WakePorts;
  std::vector<std::string> WakeTargets;
  Timings Timing;
};

}  // namespace agent
