// What the entry hands to the agent and how it drives it: the settings record and a narrow
// interface (run until stopped, stop once, status text). The program uses the real agent; the
// inert runner, which only logs and never opens a connection, serves tests that need no traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/internal/wire/errors.h"
#include "gateway/internal/wire/inventory.h"

namespace strovin {

class Logger;

// The agent's settings as the entry fills them; fields left zero take the agent's own defaults.
struct AgentConfig {
  std::string server;
  std::string fingerprint;
  std::string keyFile;
  std::string identityFile;
  std::string knownHostsFile;
  Logger* logger = nullptr;  // not owned; outlives the agent
  bool requireE2E = false;
  std::string p2pListen;
  bool disableP2P = false;
  bool disableUPnP = false;
  std::function<void(const std::string&)> warn;
  std::string tag;
  std::string accountToken;
  bool allowWake = false;
  std::function<wire::Inventory()> inventory;  // unset: no inventory is sent
  std::vector<std::uint8_t> updateKey;
  std::string updateDir;
  std::chrono::seconds updateDelay{0};
  std::function<std::string()> installedVersion;
  std::function<void(const std::string& installer, const std::string& version, const std::string& sha)> applyUpdate;
};

class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  // Blocks until Stop; an error only when the agent cannot work at all.
  virtual wire::Error Run() = 0;
  // Once only; later calls do nothing. Any thread.
  virtual void Stop() = 0;
  virtual std::string Status() = 0;
};

using AgentFactory = std::function<wire::Result<std::unique_ptr<AgentRunner>>(const AgentConfig&)>;

// The inert runner: logs that no agent is built in, waits for Stop, reports "Desconectado".
wire::Result<std::unique_ptr<AgentRunner>> NewInertAgent(const AgentConfig& cfg);

// The working gateway with these settings; the agent's own settings errors are returned.
wire::Result<std::unique_ptr<AgentRunner>> NewAgent(const AgentConfig& cfg);

}  // namespace strovin
