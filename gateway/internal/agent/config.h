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
inline constexpr std::size_t kDefaultP2PHandshakes = 64;

// A network interface as the direct-connection candidates see it; addresses in text form.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;
};

// Real-time limits on the server's connections (socket deadlines, not the layer's clock).
struct Timings {
  std::chrono::milliseconds connect{15000};    // TCP connect
  std::chrono::milliseconds handshake{15000};  // TLS handshake
  std::chrono::milliseconds welcome{30000};    // first answer to "hello"
  std::chrono::milliseconds silence{90000};    // any message while connected
  std::chrono::milliseconds p2pHandshake{5000};  // a direct connection's 36 bytes
  std::chrono::milliseconds p2pDial{1500};       // the viewer's race over the candidates
  std::chrono::milliseconds connectAnswer{30000};  // the answer to an outgoing "connect"
  std::chrono::milliseconds tunnel{10000};         // the loopback tunnel's accepts and token reads
  std::chrono::milliseconds appClose{5000};        // Orvane's close of the pipe after a refusal
  std::chrono::milliseconds localConnect{5000};    // an incoming session's TCP connect to Orvane
  std::chrono::milliseconds routeByte{20000};      // the viewer's route choice on the relay
  std::chrono::milliseconds directWait{5000};      // the direct connection after a 'D'
  std::chrono::milliseconds upnpAttempt{12000};    // one router-mapping attempt, discovery included
  std::chrono::milliseconds upnpRenew{4000};       // a mapping's renewal, and its removal at stop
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
  // Where the candidates' interface addresses come from; unset: the machine's interfaces.
  std::function<std::vector<NetInterface>()> P2PInterfaces;
  // Handshakes running at once on the direct listener; 0: kDefaultP2PHandshakes.
  std::size_t P2PMaxHandshakes = 0;
  bool DisableUPnP = false;
  std::string UPnPDiscoveryAddr;
  std::vector<std::uint8_t> UpdateKey;  // 32-byte ed25519 public key
  std::string UpdateDir;
  std::function<std::string()> InstalledVersion;
  // Starts the verified installer; sha is its hash as verified, checked again before it runs.
  std::function<void(const std::string& installer, const std::string& version, const std::string& sha)> ApplyUpdate;
  std::chrono::milliseconds UpdateDelay{0};
  // The wall clock of the update attempt records; unset: the system's.
  std::function<std::chrono::system_clock::time_point()> UpdateNow;
  std::function<wire::Inventory()> Inventory;
  bool AllowWake = false;
  std::vector<int> WakePorts;
  std::vector<std::string> WakeTargets;
  Timings Timing;
};

}  // namespace agent
