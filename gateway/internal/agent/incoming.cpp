// One incoming session: refusals first, then the loopback RFB connection, the accepted relay,
// the viewer's route choice, the host side of the end-to-end handshake and the byte pump.
#include "gateway/internal/agent/incoming.h"

#include <functional>
#include <mutex>
#include <vector>

#include "gateway/internal/agent/agent.h"
#include "gateway/internal/agent/dial.h"
#include "gateway/internal/agent/e2e_streams.h"
#include "gateway/internal/agent/p2p.h"
#include "gateway/internal/e2e/handshake.h"
#include "win/core/Clock.h"

namespace agent {
namespace {

// Streams the task still holds; a stop of the agent closes them, which wakes every blocked call.
class StopCloser {
 public:
  explicit StopCloser(std::stop_token stop) : onStop_(stop, [this] { CloseAll(); }) {}
  void Add(wire::Stream* s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) s->Close();
    streams_.push_back(s);
  }

 private:
  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (wire::Stream* s : streams_) s->Close();
  }
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<wire::Stream*> streams_;
  std::stop_callback<std::function<void()>> onStop_;  // last: it may run CloseAll at once
};

// A stream lent to the channel: the task keeps owning it, so the stop closer's pointer stays good.
class Lent final : public wire::Stream {
 public:
  explicit Lent(wire::Stream& s) : s_(s) {}
  wire::IoResult Read(std::span<std::uint8_t> buf) override { return s_.Read(buf); }
  wire::IoResult Write(std::span<const std::uint8_t> data) override { return s_.Write(data); }
  wire::Error Close() override { return s_.Close(); }
  bool CanCloseWrite() const override { return s_.CanCloseWrite(); }
  wire::Error CloseWrite() override { return s_.CloseWrite(); }
  wire::Error SetReadDeadline(wire::Deadline d) override { return s_.SetReadDeadline(d); }
  wire::Error SetWriteDeadline(wire::Deadline d) override { return s_.SetWriteDeadline(d); }
  std::string LocalAddr() const override { return s_.LocalAddr(); }
  std::string RemoteAddr() const override { return s_.RemoteAddr(); }

 private:
  wire::Stream& s_;
};

void reportDirectEnd(Agent& a, const std::string& sid, std::uint64_t durMs) {
  const std::shared_ptr<wire::Conn> ctrl = a.controlConn();
  if (!ctrl) return;
  wire::Msg m;
  m.T = std::string(wire::kind::P2PEnd);
  m.SID = sid;
  m.Dur = static_cast<std::int64_t>(durMs);
  ctrl->Send(m);  // a lost report is not retried
}

}  // namespace

void handleIncoming(Agent& a, const wire::Msg& in, std::stop_token stop) {
  const Timings& t = a.cfg().Timing;
  const int port = a.waitingPort();
  const std::string ownID = a.ID();
  if (port <= 0) {
    a.log("conexión entrante rechazada: la app no está esperando conexiones");
    return;
  }
  if (in.E2E < 1 && a.cfg().RequireE2E) {
    a.log("conexión entrante rechazada: el visor no soporta cifrado de extremo a extremo");
    return;
  }

  // A route byte follows only when both sides offered direct connections: the viewer's flag comes in
  // "incoming", this side's went out in its hello. The viewer decides from the same two flags.
  const bool bothDirect = in.P2P > 0 && in.E2E > 0 && a.p2pUp();
  std::shared_ptr<p2pSlot> slot;
  if (bothDirect) slot = a.p2pRegister(in.SID);
  // Every way out removes the registration, closing a direct connection that came too late.
  struct Unregister {
    Agent& a;
    const std::string& sid;
    std::shared_ptr<p2pSlot>& slot;
    ~Unregister() {
      if (slot) a.p2pUnregister(sid, slot);
    }
  } unregister{a, in.SID, slot};

  // Declared before the closer, so they outlive its stop callback.
  std::unique_ptr<wire::SocketStream> local;
  std::unique_ptr<wire::Conn> relay;
  std::unique_ptr<wire::Stream> direct;
  StopCloser closer(stop);
  auto dialedLocal = DialTCP("127.0.0.1:" + std::to_string(port), t.localConnect, stop);
  if (!dialedLocal) {
    a.log("no se pudo conectar al servidor VNC local (puerto " + std::to_string(port) +
          "): " + dialedLocal.error().Message());
    return;
  }
  local = std::move(dialedLocal).value();
  closer.Add(local.get());

  auto dialedRelay = a.dial();
  if (!dialedRelay) {
    local->Close();
    a.log("conexión de datos: " + dialedRelay.error().Message());
    return;
  }
  relay = std::move(dialedRelay).value();
  closer.Add(relay.get());
  wire::Msg accept;
  accept.T = std::string(wire::kind::Accept);
  accept.SID = in.SID;
  if (wire::Error e = relay->Send(accept)) {
    local->Close();
    relay->Close();
    a.log("conexión de datos: " + e.Message());
    return;
  }

  if (in.E2E < 1) {
    a.log("sesión entrante iniciada SIN cifrado de extremo a extremo (el visor usa una versión anterior)");
    a.pipe(*local, *relay);
    a.log("sesión entrante terminada");
    return;
  }

  wire::Stream* chosen = relay.get();
  std::string route = "por el servidor";
  if (bothDirect) {
    relay->SetReadDeadline(wire::Clock::now() + t.routeByte);
    std::uint8_t choice = 0;
    const wire::IoResult got = relay->Read(std::span<std::uint8_t>(&choice, 1));
    relay->SetReadDeadline(wire::kNoDeadline);
    if (got.n != 1) {
      a.log("sesión entrante: no llegó la elección de ruta: " + got.err.Message());
      local->Close();
      relay->Close();
      return;
    }
    if (choice == static_cast<std::uint8_t>(kRouteDirect)) {
      if (!slot) {
        a.log("sesión entrante: el visor eligió conexión directa pero aquí está desactivada");
        local->Close();
        relay->Close();
        return;
      }
      direct = slot->wait(t.directWait, stop);
      if (!direct) {
        a.log("sesión entrante: el visor eligió conexión directa pero no llegó");
        local->Close();
        relay->Close();
        return;
      }
      closer.Add(direct.get());
      relay->Close();
      chosen = direct.get();
      route = "directa desde " + p2pAddrString(*direct);
    }
  }

  e2e::Handshake hs = e2e::Server(std::make_unique<RawOverWire>(std::make_unique<Lent>(*chosen)), ownID, a.identity());
  if (hs.error) {
    a.log("sesión entrante: cifrado de extremo a extremo: " + hs.error.text());
    local->Close();
    chosen->Close();
    return;
  }
  const std::uint64_t startMs = win::GetClock().NowMs();
  a.log("sesión entrante iniciada (cifrada de extremo a extremo, " + route + ")");
  ChannelAsWire channel(std::move(hs.conn));
  a.pipe(*local, channel);
  if (direct) reportDirectEnd(a, in.SID, win::GetClock().NowMs() - startMs);
  a.log("sesión entrante terminada");
}

}  // namespace agent
