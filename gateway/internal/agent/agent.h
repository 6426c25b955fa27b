// The working gateway: settings, device key and host identity, the state shared by the pipe
// service and the session tasks, and the long-lived control session with the central server.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/internal/agent/config.h"
#include "gateway/internal/agent/known_hosts.h"
#include "gateway/internal/agent/services.h"
#include "gateway/internal/agent/tasks.h"
#include "gateway/internal/e2e/protocol.h"
#include "gateway/internal/ipc/listener.h"
#include "gateway/internal/wire/conn.h"
#include "gateway/internal/wire/tls_config.h"

namespace agent {

// The error that ends a control session whose ID another gateway took.
inline constexpr std::string_view kReplacedError =
    "otra copia de Strovin con el ID de este equipo se conectó al servidor (¿otra sesión de Windows abierta?)";

class p2pSlot;
class p2pState;

// The text with its control characters written as "\n", "\r", "\t", "\xNN" (C1: "\u00NN").
std::string EscapeControl(std::string_view text);

class Agent {
 public:
  static wire::Result<std::unique_ptr<Agent>> New(Config cfg, Services services = {});
  ~Agent();  // stops and waits for every task
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Serves the pipe until Stop; an error only when the pipe cannot be opened.
  wire::Error Run();
  // Once only; any thread.
  void Stop();
  std::string Status();
  std::string ID();

  // A new pinned TLS line connection to the server; ends early when the agent stops.
  wire::Result<std::unique_ptr<wire::Conn>> dial();
  void sendAvail();
  // Joins two streams for a session's life, counted in active().
  void pipe(wire::Stream& a, wire::Stream& b);

  // Shared with the features around the agent.
  const Config& cfg() const { return cfg_; }
  const wire::TlsConfig& tls() const { return tls_; }
  const std::string& key() const { return key_; }
  const e2e::HostPrivateKey& identity() const { return identity_; }
  knownHosts& known() { return *known_; }
  // Control characters (texts of the server or a peer among them) are written escaped, so no line
  // can end early or forge another.
  void log(std::string_view line) const;
  std::atomic<int>& active() { return active_; }
  std::atomic<bool>& updating() { return updating_; }
  std::stop_token stopToken() const { return stop_.get_token(); }
  // Starts a task that ends with the agent; false after Stop.
  bool spawn(std::function<void(std::stop_token)> body) { return tasks_.Spawn(std::move(body)); }

  // On the current control connection; an error when there is none (the message is dropped).
  wire::Error sendControl(const wire::Msg& m);
  void setVNCPort(int port);
  int vncPort();
  void addWaiter(const void* client);
  void removeWaiter(const void* client);
  bool anyWaiting();
  // A waiting Orvane with the RFB port it registered; also the agent's vncPort.
  void registerWaiter(const void* client, int port);
  // The port of the most recent registration still waiting; 0 when no Orvane waits.
  int waitingPort();
  void recordOutgoing(const std::string& partnerID, const std::string& sid);
  // The session identifier of a recent outgoing session to that (normalised) ID, or empty.
  std::string recentOutgoing(const std::string& partnerID);
  // The same, only when that session started less than windowMs ago on the layer's clock.
  std::string recentOutgoingWithin(const std::string& partnerID, std::uint64_t windowMs);
  // The current control connection; null while disconnected.
  std::shared_ptr<wire::Conn> controlConn();

  // Direct connections between gateways (p2p.cpp). Up once startP2P opened the listener.
  bool p2pUp();
  int p2pPort();  // 0 while down
  std::vector<std::string> p2pCands();
  // A hand-over slot for a 32-character session identifier; null while down or for other ids.
  std::shared_ptr<p2pSlot> p2pRegister(const std::string& sid);
  void p2pUnregister(const std::string& sid, const std::shared_ptr<p2pSlot>& slot);
  void setExt(const std::string& cand);
  std::string getExt();
  // Publishes the router's candidate: stored, and sent in "cands" while connected (control.cpp).
  void setExtCand(const std::string& cand);
  void sendCands();

 private:
  struct OutSession {
    std::string sid;
    std::uint64_t startMs = 0;  // on the layer's clock
  };

  Agent(Config cfg, Services services, wire::TlsConfig tls);
  void controlLoop(std::stop_token stop);
  // Always ends with an error; replaced tells whether another gateway took the ID.
  wire::Error controlSession(std::stop_token stop, bool& replaced);
  void dispatch(const wire::Msg& m);
  void keepAlive(const std::shared_ptr<wire::Conn>& conn, std::stop_token sessionEnd, std::stop_token stop);
  void sendInventory(wire::Conn& conn);
  void startP2P();  // by Run, under mu_
  void stopP2P();   // by Stop, under mu_; ends the accept task and every handshake
  std::shared_ptr<p2pState> p2pShared();  // under mu_; null while direct connections are off

  const Config cfg_;
  const Services services_;
  const wire::TlsConfig tls_;
  std::string key_;
  e2e::HostPrivateKey identity_{};
  std::unique_ptr<knownHosts> known_;
  std::atomic<int> active_{0};
  std::atomic<bool> updating_{false};
  std::once_flag once_;

  std::mutex mu_;  // never held across network I/O, except Stop's closing
  std::string id_;
  std::shared_ptr<wire::Conn> ctrl_;
  int vncPort_ = 0;
  std::set<const void*> waiters_;
  struct Registration {
    std::uint64_t seq = 0;  // later registrations are preferred
    int port = 0;
  };
  std::map<const void*, Registration> registrations_;
  std::uint64_t registrationSeq_ = 0;
  std::map<std::string, OutSession> outSess_;
  std::string lastError_;
  std::shared_ptr<ipc::Listener> ipcLn_;
  std::shared_ptr<p2pState> p2p_;  // set once by Run; absent while direct connections are off

  std::stop_source stop_;
  TaskGroup tasks_{stop_.get_token()};  // last: its tasks go before the state they use
};

}  // namespace agent
