// The agent's settings, state and lifecycle: New, Run with its pipe accept loop, Stop, Status.
#include "gateway/internal/agent/agent.h"

#include <cstdio>
#include <filesystem>

#include "gateway/internal/agent/device_key.h"
#include "gateway/internal/agent/dial.h"
#include "gateway/internal/agent/identity.h"
#include "gateway/internal/agent/upnp.h"
#include "gateway/internal/wire/pipe.h"
#include "win/core/Clock.h"
#include "win/core/LocalTime.h"

namespace agent {
namespace {

// Builds the agent, accepts pipe clients until it is stopped, and answers questions about its
// state. New settles the configuration and loads the keys; Run publishes the listener, spawns the
// background tasks and gives each client a task of its own; Stop closes what they wait on. mu_
// guards the state shared by these threads and is not recursive, so a method that locks it must
// not be called with it held.
constexpr std::uint64_t kPipeAcceptRetryMs = 100;

// The default log: the error stream, each line with the local date and time.
void LogToStderr(std::string_view message) {
  static std::mutex mu;
  const win::LocalTime t = win::GetLocalTime();
  std::lock_guard<std::mutex> lock(mu);
  // The message is a string_view with no guaranteed terminating NUL, hence the explicit length.
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %.*s%s", t.year, t.month, t.day, t.hour, t.minute, t.second,
               static_cast<int>(message.size()), message.data(),
               !message.empty() && message.back() == '\n' ? "" : "\n");
}

// The key file's path without its extension, plus suffix.
std::string BesideKey(const std::string& keyFile, const char* suffix) {
  std::filesystem::path p(keyFile);
  // Drops only the last extension: "/d/device.key" with "-identity.key" gives
  // "/d/device-identity.key".
  p.replace_extension();
  return p.string() + suffix;
}

}  // namespace

wire::Result<std::unique_ptr<Agent>> Agent::New(Config cfg, Services services) {
  if (cfg.IPCAddr.empty()) cfg.IPCAddr = std::string(kDefaultIPCAddr);
  if (!cfg.Logger) cfg.Logger = LogToStderr;
  if (cfg.Server.empty()) return wire::Error::New("falta la dirección del servidor");
  if (cfg.Server.find(':') == std::string::npos) cfg.Server += kDefaultServerPort;
  // The server and fingerprint are checked before the key files, so a configuration refused for
  // either never reaches loadOrCreateKey.
  auto tls = wire::PinnedClientConfig(cfg.Fingerprint);
  if (!tls) return tls.error();
  auto key = loadOrCreateKey(cfg.KeyFile);
  if (!key) return key.error().Wrap("llave del dispositivo");
  // These defaults derive from KeyFile, so they follow the key into whatever folder it was
  // configured for.
  if (cfg.IdentityFile.empty()) cfg.IdentityFile = BesideKey(cfg.KeyFile, "-identity.key");
  if (cfg.KnownHostsFile.empty()) cfg.KnownHostsFile = BesideKey(cfg.KeyFile, "-known_hosts.json");
  auto identity = loadOrCreateIdentity(cfg.IdentityFile);
  if (!identity) return identity.error().Wrap("identidad del dispositivo");

  std::unique_ptr<Agent> a(new Agent(std::move(cfg), std::move(services), std::move(tls).value()));
  a->key_ = std::move(key).value();
  a->identity_ = *identity;
  // cfg was moved into the agent above, so the path must be read from a->cfg_.
  a->known_ = std::make_unique<knownHosts>(a->cfg_.KnownHostsFile);
  return a;
}

Agent::Agent(Config cfg, Services services, wire::TlsConfig tls)
    : cfg_(std::move(cfg)), services_(std::move(services)), tls_(std::move(tls)) {}

Agent::~Agent() {
  // Tasks hold a pointer to this agent, so they must be stopped and joined before its members are
  // destroyed.
  Stop();
  tasks_.JoinAll();
}

wire::Error Agent::Run() {
  auto opened = ipc::Listen(cfg_.IPCAddr);
  if (!opened) return opened.error().Wrap("no se pudo abrir " + cfg_.IPCAddr + " (¿otra copia de Strovin corriendo?)");
  std::shared_ptr<ipc::Listener> ln = std::move(opened).value();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the lock Stop takes: either Stop came first and the listener is closed here,
    // or ipcLn_ is set in time for Stop to close it. Without the shared lock a stop between the
    // two steps would leave Accept waiting.
    if (stop_.stop_requested()) {
      ln->Close();
      return {};
    }
    ipcLn_ = ln;
    startP2P();
  }
  tasks_.Spawn([this](std::stop_token stop) { runUPnP(*this, stop); });
  tasks_.Spawn([this](std::stop_token stop) { controlLoop(stop); });
  log("Strovin " + std::string(wire::kGatewayVersion) + " escuchando en " + cfg_.IPCAddr + ", servidor " + cfg_.Server);

  for (;;) {
    auto accepted = ln->Accept();
    if (!accepted) {
      // Stop closes the listener, which ends the Accept; that and a closed listener leave the
      // loop, and any other error is retried.
      if (stop_.stop_requested() || accepted.error().Is(wire::ErrorKind::Closed)) break;
      // A lasting failure (no descriptors left) would fail again at once: wait before the next try.
      log("pipe: " + accepted.error().Message() + "; se reintenta");
      // The wait also takes the stop token, so a stop need not sit out the 100 ms.
      WaitUntil(win::GetClock().NowMs() + kPipeAcceptRetryMs, stop_.get_token());
      continue;
    }
    std::shared_ptr<wire::Stream> client = std::move(accepted).value();
    tasks_.Spawn([this, client](std::stop_token stop) {
      // Closes the client on a stop request, so a service blocked on the stream does not hold up
      // JoinAll. If the stop was already requested, the callback runs right here.
      std::stop_callback onStop(stop, [&client] { client->Close(); });
      if (services_.servePipe) {
        services_.servePipe(*this, *client, stop);
      } else {
        log("pipe: cliente sin servicio; se cierra");
      }
      client->Close();
    });
  }
  // Run returns only after the client and background tasks have ended.
  tasks_.JoinAll();
  return {};
}

// Makes text fit for one log line: control bytes become visible escapes and everything else,
// including other UTF-8, passes unchanged. The result is for reading only, since a backslash
// already in the text is not doubled.
std::string EscapeControl(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls in UTF-8 (U+0080 to U+009F) act as escapes on some terminals too.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c1) {
      const auto next = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 0xF];
    } else {
      // The remaining control bytes, for example 0x1B, which becomes \x1b.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Lines may carry text from outside, so escaping here keeps an embedded line feed from starting a
// false log entry. A line end passed by a caller is escaped as well; the logger adds its own.
void Agent::log(std::string_view line) const { cfg_.Logger(EscapeControl(line)); }

void Agent::Stop() {
  // Later calls do nothing, and one made during the first waits for it to finish, so the
  // destructor can always call Stop.
  std::call_once(once_, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    // Callbacks registered on this stop source run inside request_stop with mu_ held, so they must
    // not lock it.
    stop_.request_stop();
    if (ipcLn_) ipcLn_->Close();
    stopP2P();
    if (ctrl_) ctrl_->Close();
  });
}

std::string Agent::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string s = "Strovin " + std::string(wire::kGatewayVersion) + "\n\nServidor: " + cfg_.Server +
                  "\nEstado: " + (ctrl_ ? "Conectado" : "Desconectado") +
                  "\nID: " + (id_.empty() ? std::string("(sin asignar)") : id_) +
                  "\nDisponible para conexiones: " + (waiters_.empty() ? "false" : "true");
  // The last error is shown only while disconnected; a live connection hides an old one.
  if (!ctrl_ && !lastError_.empty()) s += "\nÚltimo error: " + lastError_;
  return s;
}

std::string Agent::ID() {
  std::lock_guard<std::mutex> lock(mu_);
  return id_;
}

wire::Result<std::unique_ptr<wire::Conn>> Agent::dial() {
  return DialServer(cfg_.Server, tls_, cfg_.Timing, stop_.get_token());
}

wire::Error Agent::sendControl(const wire::Msg& m) {
  std::shared_ptr<wire::Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copy keeps the connection alive if ctrl_ is replaced meanwhile, and lets Send run
    // without mu_, so a slow server does not block the other methods.
    c = ctrl_;
  }
  if (!c) return wire::Error::New("sin conexión con el servidor");
  return c->Send(m);
}

void Agent::sendAvail() {
  wire::Msg m;
  m.T = std::string(wire::kind::Avail);
  // anyWaiting and sendControl each take mu_ in turn, so this must be called without it.
  m.On = anyWaiting();
  sendControl(m);  // a failed report is dropped
}

void Agent::pipe(wire::Stream& a, wire::Stream& b) {
  // Counts the pipe in active_ for as long as wire::Pipe runs; the destructor takes it off again
  // even when an exception leaves the function.
  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& c) : n(c) { ++n; }
    ~Count() { --n; }
  } counted(active_);
  wire::Pipe(a, b);
}

void Agent::setVNCPort(int port) {
  std::lock_guard<std::mutex> lock(mu_);
  vncPort_ = port;
}

int Agent::vncPort() {
  std::lock_guard<std::mutex> lock(mu_);
  return vncPort_;
}

void Agent::addWaiter(const void* client) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.insert(client);
}

void Agent::removeWaiter(const void* client) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.erase(client);
  // Dropping the registration too lets waitingPort fall back to the newest client that remains.
  registrations_.erase(client);
}

void Agent::registerWaiter(const void* client, int port) {
  std::lock_guard<std::mutex> lock(mu_);
  vncPort_ = port;
  waiters_.insert(client);
  // A client that registers again replaces its entry and gets a higher number, so it becomes the
  // latest.
  registrations_[client] = Registration{++registrationSeq_, port};
}

int Agent::waitingPort() {
  std::lock_guard<std::mutex> lock(mu_);
  const Registration* latest = nullptr;
  for (const auto& [client, r] : registrations_) {
    // The highest sequence number wins: after A registers 5901 and B 5902 the answer is 5902, and
    // once B is removed it is 5901 again.
    if (!latest || r.seq > latest->seq) latest = &r;
  }
  if (latest) return latest->port;
  // Waiters added without a port of their own use the last registered one.
  return waiters_.empty() ? 0 : vncPort_;
}

bool Agent::anyWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return !waiters_.empty();
}

void Agent::recordOutgoing(const std::string& partnerID, const std::string& sid) {
  std::lock_guard<std::mutex> lock(mu_);
  // One entry per partner: a newer session replaces the older one and restarts its time.
  outSess_[partnerID] = OutSession{sid, win::GetClock().NowMs()};
}

std::string Agent::recentOutgoing(const std::string& partnerID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = outSess_.find(partnerID);
  return it == outSess_.end() ? std::string() : it->second.sid;
}

std::string Agent::recentOutgoingWithin(const std::string& partnerID, std::uint64_t windowMs) {
  const std::uint64_t now = win::GetClock().NowMs();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = outSess_.find(partnerID);
  // The times are unsigned, so a start later than now is refused before the subtraction could
  // wrap. The window excludes its end: with a start at 1000 and a window of 5000, 5999 still
  // matches and 6000 does not.
  if (it == outSess_.end() || now < it->second.startMs || now - it->second.startMs >= windowMs) return {};
  return it->second.sid;
}

std::shared_ptr<wire::Conn> Agent::controlConn() {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a shared reference, so the caller can use the connection after the lock is released;
  // it is null while disconnected.
  return ctrl_;
}

}  // namespace agent
