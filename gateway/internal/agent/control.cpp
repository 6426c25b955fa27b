// The control session: hello and welcome, avail, keep-alive, what the server sends, and the
// loop that reconnects with a growing back-off. Waits run on the layer's clock.
#include <algorithm>
#include <thread>

#include "gateway/internal/agent/agent.h"
#include "win/core/Clock.h"

namespace agent {
namespace {

constexpr std::uint64_t kFirstBackoffMs = 1000;
constexpr std::uint64_t kMaxBackoffMs = 30000;
constexpr std::uint64_t kLongSessionMs = 60000;  // an attempt lasting longer resets the back-off
constexpr std::uint64_t kPingEveryMs = 30000;
constexpr std::uint64_t kInventoryEveryMs = 6ull * 3600 * 1000;

std::uint64_t NowMs() { return win::GetClock().NowMs(); }

wire::Msg OfKind(std::string_view kind) {
  wire::Msg m;
  m.T = std::string(kind);
  return m;
}

}  // namespace

void Agent::controlLoop(std::stop_token stop) {
  std::uint64_t backoff = kFirstBackoffMs;
  for (;;) {
    if (stop.stop_requested()) return;
    const std::uint64_t start = NowMs();
    bool replaced = false;
    const wire::Error err = controlSession(stop, replaced);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ctrl_.reset();
      if (err) lastError_ = err.Message();
    }
    log("servidor: " + err.Message());
    if (NowMs() - start > kLongSessionMs) backoff = kFirstBackoffMs;
    std::uint64_t wait = backoff;
    if (replaced) {
      wait = static_cast<std::uint64_t>((cfg_.ReplacedWait.count() > 0 ? cfg_.ReplacedWait : kDefaultReplacedWait).count());
    }
    if (!WaitUntil(NowMs() + wait, stop)) return;
    backoff = std::min(backoff * 2, kMaxBackoffMs);
  }
}

wire::Error Agent::controlSession(std::stop_token stop, bool& replaced) {
  auto dialed = dial();
  if (!dialed) return dialed.error();
  const std::shared_ptr<wire::Conn> conn = std::move(dialed).value();
  // Whatever the session waits for, a stop closes the connection and so wakes it.
  std::stop_callback onStop(stop, [&conn] { conn->Close(); });

  wire::Msg hello = OfKind(wire::kind::Hello);
  hello.Proto = wire::kProtoVersion;
  hello.Key = key_;
  hello.Ver = std::string(wire::kGatewayVersion);
  hello.E2E = 1;
  hello.Tag = cfg_.Tag;
  hello.Acct = cfg_.AccountToken;
  if (cfg_.InstalledVersion) hello.Inst = cfg_.InstalledVersion();
  if (cfg_.AllowWake) hello.Wol = 1;
  if (p2pUp()) {
    hello.P2P = 1;
    hello.Cands = p2pCands();
    hello.Port = p2pPort();
  }
  if (wire::Error e = conn->Send(hello)) {
    conn->Close();
    return e;
  }

  auto welcome = conn->Recv(cfg_.Timing.welcome);
  if (!welcome || welcome->T != wire::kind::Welcome || welcome->ID.empty()) {
    conn->Close();
    const std::string what = welcome ? welcome->T + " " + welcome->Error : welcome.error().Message();
    return wire::Error::New("respuesta inesperada del servidor: " + what);
  }
  bool on = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id_ = welcome->ID;
    ctrl_ = conn;
    lastError_.clear();
    on = !waiters_.empty();
  }
  log("conectado al servidor, ID=" + welcome->ID);
  if (services_.checkUpdate) services_.checkUpdate(*this, welcome->Upd);
  wire::Msg avail = OfKind(wire::kind::Avail);
  avail.On = on;
  conn->Send(avail);  // a failed report is dropped; the receive below sees the broken connection
  // Candidates that changed between "hello" and "welcome" (the router's) found no connection then.
  if (hello.P2P && p2pCands() != hello.Cands) sendCands();

  std::stop_source sessionEnd;
  std::jthread keeper([this, conn, end = sessionEnd.get_token(), stop] { keepAlive(conn, end, stop); });
  wire::Error result;
  for (;;) {
    auto m = conn->Recv(cfg_.Timing.silence);
    if (!m) {
      result = m.error();
      break;
    }
    if (m->T == wire::kind::Bye) {
      if (m->Error == wire::kByeReplaced) {
        replaced = true;
        result = wire::Error::New(std::string(kReplacedError));
        break;
      }
      continue;
    }
    dispatch(*m);
  }
  sessionEnd.request_stop();
  conn->Close();
  keeper.join();
  return result;
}

void Agent::dispatch(const wire::Msg& m) {
  if (m.T == wire::kind::Upd) {
    if (services_.checkUpdate) services_.checkUpdate(*this, m.Upd);
  } else if (m.T == wire::kind::Wake) {
    if (!cfg_.AllowWake) return;
    spawn([this, macs = m.MACs](std::stop_token stop) {
      if (services_.wake) {
        services_.wake(*this, macs, stop);
      } else {
        log("wake: sin envío de paquetes en esta versión");
      }
    });
  } else if (m.T == wire::kind::Incoming) {
    spawn([this, m](std::stop_token stop) {
      if (services_.serveIncoming) {
        services_.serveIncoming(*this, m, stop);
      } else {
        log("sesión entrante " + m.SID + " no atendida: sin servicio de sesiones");
      }
    });
  }
  // Other kinds are ignored.
}

void Agent::sendCands() {
  if (!p2pUp()) return;
  wire::Msg m = OfKind(wire::kind::Cands);
  m.Cands = p2pCands();
  m.Port = p2pPort();
  sendControl(m);  // without a control connection the next hello carries them
}

void Agent::sendInventory(wire::Conn& conn) {
  if (!cfg_.Inventory) return;
  wire::Msg m = OfKind(wire::kind::Inv);
  m.Inv = cfg_.Inventory();
  wire::Sanitize(*m.Inv);
  conn.Send(m);  // a failure is ignored
}

void Agent::keepAlive(const std::shared_ptr<wire::Conn>& conn, std::stop_token sessionEnd, std::stop_token stop) {
  const std::uint64_t start = NowMs();
  sendInventory(*conn);
  std::uint64_t nextPing = start + kPingEveryMs;
  std::uint64_t nextInventory = start + kInventoryEveryMs;
  for (;;) {
    if (!WaitUntil(std::min(nextPing, nextInventory), sessionEnd, stop)) return;
    const std::uint64_t now = NowMs();
    if (now >= nextPing) {
      if (conn->Send(OfKind(wire::kind::Ping))) {
        conn->Close();  // the session's receive fails and ends it
        return;
      }
      // A tick that was missed is dropped, as a ticker does.
      while (nextPing <= now) nextPing += kPingEveryMs;
    }
    if (now >= nextInventory) {
      sendInventory(*conn);
      while (nextInventory <= now) nextInventory += kInventoryEveryMs;
    }
  }
}

}  // namespace agent
