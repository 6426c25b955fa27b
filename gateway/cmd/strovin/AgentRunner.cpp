// The agent runners: the working gateway behind the entry's interface, and the inert one for tests.
#include "gateway/cmd/strovin/AgentRunner.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "gateway/cmd/strovin/Logger.h"
#include "gateway/cmd/strovin/Registration.h"
#include "gateway/internal/agent/agent.h"
#include "gateway/internal/agent/incoming.h"
#include "gateway/internal/agent/pipe_service.h"
#include "gateway/internal/agent/wake.h"
#include "gateway/internal/agent/update.h"

namespace strovin {
namespace {

// Puts two gateways behind one interface, so the caller drives either with the same Run, Stop and
// Status calls. The inert one parks Run on a condition variable until Stop sets a flag under the
// shared mutex; the working one passes each call on to the agent it owns. NewAgent copies the
// settings into the agent's own record, adds the services that answer pipe clients, incoming
// messages, wake requests and update offers, and wraps the agent it gets or returns its error.
class InertAgent : public AgentRunner {
 public:
  explicit InertAgent(const AgentConfig& cfg) : logger_(cfg.logger), server_(cfg.server) {}

  wire::Error Run() override {
    if (logger_ != nullptr) {
      logger_->Log(std::string("Strovin ") + kVersion + " sin agente: no se conecta al servidor " + server_);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is tested before sleeping, so a Stop that came before Run is not lost: Run then
    // returns at once. The flag is not cleared again, so a second Run does not block either.
    stopped_cv_.wait(lock, [this] { return stopped_; });
    return {};
  }

  void Stop() override {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    stopped_cv_.notify_all();
  }

  std::string Status() override { return std::string("Strovin ") + kVersion + "\nDesconectado"; }

 private:
  Logger* logger_;
  std::string server_;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

class RealAgent : public AgentRunner {
 public:
  explicit RealAgent(std::unique_ptr<agent::Agent> a) : agent_(std::move(a)) {}
  wire::Error Run() override { return agent_->Run(); }
  void Stop() override { agent_->Stop(); }
  std::string Status() override { return agent_->Status(); }

 private:
  std::unique_ptr<agent::Agent> agent_;
};

}  // namespace

wire::Result<std::unique_ptr<AgentRunner>> NewAgent(const AgentConfig& cfg) {
  agent::Config c;
  c.Server = cfg.server;
  c.Fingerprint = cfg.fingerprint;
  c.KeyFile = cfg.keyFile;
  c.IdentityFile = cfg.identityFile;
  c.KnownHostsFile = cfg.knownHostsFile;
  // The lambda holds the bare pointer, so the logger must outlive the agent. With a null logger
  // the agent's callback stays unset.
  if (Logger* log = cfg.logger) c.Logger = [log](std::string_view line) { log->Log(line); };
  c.RequireE2E = cfg.requireE2E;
  c.P2PListen = cfg.p2pListen;
  c.DisableP2P = cfg.disableP2P;
  c.DisableUPnP = cfg.disableUPnP;
  c.Warn = cfg.warn;
  c.Tag = cfg.tag;
  c.AccountToken = cfg.accountToken;
  c.AllowWake = cfg.allowWake;
  c.Inventory = cfg.inventory;
  c.UpdateKey = cfg.updateKey;
  c.UpdateDir = cfg.updateDir;
  c.UpdateDelay = cfg.updateDelay;
  c.InstalledVersion = cfg.installedVersion;
  c.ApplyUpdate = cfg.applyUpdate;
  // A test's own router double on loopback stands for the network's discovery address.
  if (const char* ssdp = std::getenv("HALVEK_SSDP_ADDR"); ssdp != nullptr && *ssdp != '\0') {
    c.UPnPDiscoveryAddr = ssdp;
  }
  agent::Services services;
  // The pipe service drops the stop token, while the incoming one hands it on to its handler.
  services.servePipe = [](agent::Agent& a, wire::Stream& client, std::stop_token) { agent::handleIPC(a, client); };
  services.serveIncoming = [](agent::Agent& a, const wire::Msg& m, std::stop_token stop) {
    agent::handleIncoming(a, m, stop);
  };
  services.wake = agent::wakeService;
  services.checkUpdate = [](agent::Agent& a, const std::string& offered) { agent::considerUpdate(a, offered); };
  auto created = agent::Agent::New(std::move(c), std::move(services));
  if (!created) return created.error();
  // The result holds a pointer to the interface, so the pointer to the derived class is converted
  // explicitly first.
  return std::unique_ptr<AgentRunner>(std::make_unique<RealAgent>(std::move(created).value()));
}

wire::Result<std::unique_ptr<AgentRunner>> NewInertAgent(const AgentConfig& cfg) {
  return std::unique_ptr<AgentRunner>(std::make_unique<InertAgent>(cfg));
}

}  // namespace strovin
