// Outgoing sessions: the connect conversation with Orvane, the session granted by the central
// server, the route (relay or direct), the viewer side of the handshake and the loopback tunnel.
#include "gateway/internal/agent/outgoing.h"

#include <mutex>
#include <thread>
#include <vector>

#include "gateway/internal/agent/agent.h"
#include "gateway/internal/agent/e2e_streams.h"
#include "gateway/internal/agent/p2p.h"
#include "gateway/internal/agent/tunnel.h"
#include "gateway/internal/e2e/handshake.h"
#include "gateway/internal/ipc/frame.h"
#include "gateway/internal/wire/normalize.h"
#include "gateway/internal/wire/shared_stream.h"
#include "win/core/Clock.h"

namespace agent {
namespace {

// Serves one connect request that arrives on a pipe, up to the end of the session it starts.
// connectOut asks the central server for the partner, picks a route, runs the handshake when both
// ends support it and pumps bytes between the session and a loopback tunnel. Failures before the
// tunnel step go through failConnect, which sends a code over the pipe and waits for the other end
// to close. The pipe carries just this opening conversation; session bytes use the tunnel.
// StopCloser is given the streams as they open, so that stopping the agent closes them.
constexpr std::string_view kNoE2EDetail = "el equipo remoto no soporta cifrado de extremo a extremo";
constexpr std::string_view kRouteRelayText = "por el servidor";
constexpr std::string_view kRoutePlainText =
    "por el servidor, SIN cifrado de extremo a extremo (el equipo remoto usa una versión anterior)";
// Held as byte constants because connectOut writes each one straight from its address as a
// one-byte span. The host side compares the byte with its own kRouteDirect, so the values must
// stay equal.
constexpr std::uint8_t kRouteByteDirect = 'D';
constexpr std::uint8_t kRouteByteRelay = 'R';

// Closes the streams it watches when the agent stops, so no session outlives the agent's wait.
class StopCloser {
 public:
  explicit StopCloser(std::stop_token stop) : cb_(stop, [this] { CloseAll(); }) {}
  void Watch(std::shared_ptr<wire::Stream> s) {
    std::lock_guard<std::mutex> lock(mu_);
    // If the stop came first, CloseAll has already run and will not see this stream, so it is
    // closed here.
    if (stopped_) s->Close();
    streams_.push_back(std::move(s));
  }

 private:
  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (auto& s : streams_) s->Close();
  }
  std::mutex mu_;
  bool stopped_ = false;
  // Shared ownership keeps each stream alive while the stop callback can still run, even if
  // connectOut has dropped its own pointer.
  std::vector<std::shared_ptr<wire::Stream>> streams_;
  std::stop_callback<std::function<void()>> cb_;  // last: it may run CloseAll before the body
};

}  // namespace

std::string ConnectTarget(std::string_view payload) {
  std::string_view t = wire::TrimSpace(payload);
  // For example, " # 123 " gives "123", while "##5" gives "#5" because one '#' at most is dropped.
  if (!t.empty() && t.front() == '#') t = wire::TrimSpace(t.substr(1));
  return std::string(t);
}

// Server texts and pipe codes are separate vocabularies: "rate_limited" becomes "rate_limit", and
// a text not listed here becomes "refused".
std::string_view RefusalReason(std::string_view serverError) {
  if (serverError == "blocked") return reason::Blocked;
  if (serverError == "offline") return reason::Offline;
  if (serverError == "timeout") return reason::Timeout;
  if (serverError == "bad_request") return reason::BadRequest;
  if (serverError == "rate_limited") return reason::RateLimit;
  return reason::Refused;
}

void connectOut(Agent& a, wire::Stream& pipe, std::string_view payload) {
  const std::string to = ConnectTarget(payload);
  if (to.empty()) return failConnect(a, pipe, to, reason::BadRequest, "ID vacío");
  // The server request and the log use the target as typed; the handshake and the session record
  // use this normalised form.
  const std::string partner = wire::NormalizeID(to);
  StopCloser closer(a.stopToken());

  auto dialed = a.dial();
  if (!dialed) return failConnect(a, pipe, to, reason::NoServer, dialed.error().Message());
  const std::shared_ptr<wire::Conn> relay = std::move(dialed).value();
  closer.Watch(relay);

  // End-to-end needs a numeric ID to check the host key against; the host learns from e2e whether it
  // comes, and from p2p whether a route byte does, so both sides decide from the same flags.
  const bool e2eHere = !partner.empty();
  // Taken once, so the flag sent in the request and the route decision after the answer cannot
  // disagree.
  const bool p2pHere = e2eHere && a.p2pUp();
  wire::Msg req;
  req.T = std::string(wire::kind::Connect);
  req.To = to;
  req.E2E = e2eHere ? 1 : 0;
  req.From = a.ID();
  req.Key = a.key();
  req.P2P = p2pHere ? 1 : 0;
  if (wire::Error e = relay->Send(req)) {
    relay->Close();
    return failConnect(a, pipe, to, reason::NoServer, e.Message());
  }
  auto answer = relay->Recv(a.cfg().Timing.connectAnswer);
  if (!answer) {
    relay->Close();
    return failConnect(a, pipe, to, reason::Timeout, answer.error().Message());
  }
  const wire::Msg& ok = *answer;
  if (ok.T != wire::kind::Ok) {
    relay->Close();
    return failConnect(a, pipe, to, RefusalReason(ok.Error), "rechazado: " + ok.Error);
  }
  if (!ok.SID.empty() && !partner.empty()) a.recordOutgoing(partner, ok.SID);

  std::shared_ptr<wire::Stream> session;
  std::string route;
  // No route byte is sent on this branch: a host without end-to-end on both sides starts piping at
  // once and would take the byte for session data.
  if (ok.E2E < 1 || !e2eHere) {
    if (a.cfg().RequireE2E) {
      relay->Close();
      return failConnect(a, pipe, to, reason::NoE2E, kNoE2EDetail);
    }
    session = relay;
    route = kRoutePlainText;
  } else {
    std::shared_ptr<wire::Stream> raw = relay;
    route = kRouteRelayText;
    // The host reads a route byte only when both sides offered direct connections. Sent in any
    // other case, it would be taken for the first byte of the handshake.
    if (ok.P2P > 0 && p2pHere) {
      std::shared_ptr<wire::Stream> direct = p2pDial(ok.Cands, ok.SID, a.cfg().Timing.p2pDial, a.stopToken());
      if (direct) {
        closer.Watch(direct);
        // The host learns the choice from the relay before it looks for the direct connection, so
        // the byte must go out before the relay is closed.
        relay->Write(std::span<const std::uint8_t>(&kRouteByteDirect, 1));  // a failure is ignored
        relay->Close();
        raw = direct;
        route = "directa a " + p2pAddrString(*direct);
      } else if (wire::IoResult w = relay->Write(std::span<const std::uint8_t>(&kRouteByteRelay, 1)); w.err) {
        relay->Close();
        return failConnect(a, pipe, to, reason::NoServer, w.err.Message());
      }
    }
    // The channel works through a shared handle on raw, so this function and the closer can still
    // close raw while the handshake blocks.
    e2e::Handshake hs = e2e::Client(std::make_unique<RawOverWire>(std::make_unique<wire::SharedStream>(raw)), partner,
                                    HostVerifier(a.known(), [&a](std::string_view l) { a.log(l); }, a.cfg().Warn));
    if (hs.error) {
      raw->Close();
      return failConnect(a, pipe, to, reason::Security, "cifrado de extremo a extremo: " + hs.error.text());
    }
    session = std::make_shared<ChannelAsWire>(std::move(hs.conn));
    closer.Watch(session);
    route = "cifrada de extremo a extremo, " + route;
  }

  auto tunnel = openTunnel(a, pipe);
  // Closed whether or not the tunnel opened, and before the pump starts, because nothing more is
  // said on the pipe. A tunnel failure is therefore logged but sends no ConnectError.
  pipe.Close();
  if (!tunnel) {
    session->Close();
    a.log("conectar a " + to + ": la app no abrió el túnel: " + tunnel.error().Message());
    return;
  }
  const std::shared_ptr<wire::Stream> local = std::move(tunnel).value();
  closer.Watch(local);
  a.log("sesión saliente hacia " + to + " iniciada (" + route + ")");
  a.pipe(*local, *session);
  a.log("sesión saliente hacia " + to + " terminada");
}

void failConnect(Agent& a, wire::Stream& pipe, std::string_view to, std::string_view code, std::string_view detail) {
  a.log("conectar a " + std::string(to) + ": " + std::string(code) + " (" + std::string(detail) + ")");
  // If the variables cannot be encoded no code is sent, but the pipe is still drained and closed
  // below.
  if (auto vars = ipc::Vars({{std::string(kVarConnectError), std::string(code)}})) pipe.WriteText(*vars);
  waitAppClose(a, pipe);
}

wire::Result<std::unique_ptr<wire::Stream>> openTunnel(Agent& a, wire::Stream& pipe) {
  auto listened = ListenTunnel();
  if (!listened) return listened.error();
  const std::unique_ptr<wire::TcpListener> ln = std::move(listened).value();
  // Declared after ln, so it is destroyed first and the callback can never touch a listener that
  // is gone.
  std::stop_callback onStop(a.stopToken(), [&ln] { ln->Close(); });
  auto token = NewTunnelToken();
  if (!token) return token.error();
  auto vars = ipc::Vars({{std::string(kVarTunnelPort), std::to_string(ln->Port())},
                         {std::string(kVarTunnelToken), *token}});
  if (!vars) return vars.error();
  // The listener is already open when its port is announced, so the app may connect as soon as it
  // reads the message.
  if (wire::IoResult w = pipe.WriteText(*vars); w.err) return w.err;
  // One absolute deadline covers the whole wait, so connections with a wrong token do not extend
  // it.
  const wire::Deadline deadline = wire::Clock::now() + a.cfg().Timing.tunnel;
  return AcceptWithToken(*ln, *token, deadline,
                         [&a] { a.log("túnel local: se rechazó una conexión sin el token correcto"); });
}

void waitAppClose(Agent& a, wire::Stream& pipe) {
  const std::uint64_t deadline = win::GetClock().NowMs() + static_cast<std::uint64_t>(a.cfg().Timing.appClose.count());
  // Read is called without a limit of its own, so this thread closes the pipe at the deadline to
  // end a blocked read.
  std::jthread timer([&pipe, deadline](std::stop_token stop) {
    if (WaitUntil(deadline, stop)) pipe.Close();
  });
  std::uint8_t buf[512];
  // Ends on the first error, which includes the end of the stream; the data read is dropped.
  while (!pipe.Read(buf).err) {
  }
  // The timer holds a reference to pipe, so it must be finished before this function returns.
  timer.request_stop();
  timer.join();
  pipe.Close();
}

}  // namespace agent
