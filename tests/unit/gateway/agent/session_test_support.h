// Peers of the pipe-service and incoming-session tests: a scripted Orvane on the real pipe, a
// plain loopback TCP server standing for Orvane's RFB server, and a technician's side that asks
// the double for a session and runs the viewer half of the end-to-end handshake.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gateway/internal/agent/dial.h"
#include "gateway/internal/agent/e2e_streams.h"
#include "gateway/internal/agent/incoming.h"
#include "gateway/internal/agent/pipe_service.h"
#include "gateway/internal/e2e/handshake.h"
#include "gateway/internal/ipc/frame.h"
#include "gateway/internal/ipc/pipe_conn.h"
#include "gateway/internal/wire/socket_stream.h"
#include "tests/unit/gateway/agent/agent_test_support.h"
#include "tests/unit/gateway/wire/socket_pair.h"
#include "win/sys/PipeConnection.h"

namespace sessiontest {

using namespace agenttest;

// The services Strovin wires in.
inline agent::Services RealServices() {
  agent::Services s;
  s.servePipe = [](agent::Agent& a, wire::Stream& client, std::stop_token) { agent::handleIPC(a, client); };
  s.serveIncoming = [](agent::Agent& a, const wire::Msg& m, std::stop_token stop) { agent::handleIncoming(a, m, stop); };
  return s;
}

// An agent against the double on a fake clock, with its control connection up; with record the
// double keeps a copy of every relayed byte under root/relay.
class ConnectedAgentTest : public ::testing::Test {
 protected:
  ConnectedAgentTest(std::string pipe, bool record)
      : pipe_(std::move(pipe)), central_{false, record ? Recording(root_) : std::vector<std::string>{}} {}
  void SetUp() override { ASSERT_TRUE(central_.Ok()); }

  agent::Config Base() { return DoubleConfig(central_, root_.Path(), pipe_, log_.Func()); }

  // A running agent once the double welcomed it (ctrl_ and id_ set), or null after a failure.
  std::unique_ptr<RunningAgent> StartConnected(agent::Config cfg) {
    // An earlier agent of the same test logged these lines too.
    const std::size_t connected = log_.Count("conectado al servidor") + 1, listening = log_.Count("escuchando en") + 1;
    auto running = StartAgent(std::move(cfg), RealServices());
    if (!running) return nullptr;
    auto welcome = central_.WaitFor("\"t\":\"welcome\"");
    if (!welcome || !log_.WaitFor("conectado al servidor", connected) || !log_.WaitFor("escuchando en", listening)) {
      ADD_FAILURE() << "no control session";
      return nullptr;
    }
    ctrl_ = SplitRecv(*welcome).first;
    id_ = nlohmann::json::parse(SplitRecv(*welcome).second).value("id", "");
    return running;
  }

  static std::vector<std::string> Recording(const TempRoot& root) {
    fs::create_directories(root.Path() / "relay");
    return {"--record", (root.Path() / "relay").string()};
  }

  const std::string pipe_;
  TempRoot root_;
  win::FakeClock clock_{1'000'000};
  win::ScopedClock scoped_{clock_};
  CentralDouble central_;
  LogSink log_;
  std::string ctrl_, id_;
};

// Orvane's end of one pipe conversation; every read is bounded by closing the pipe.
class Orvane {
 public:
  explicit Orvane(const std::string& pipe) {
    std::unique_ptr<win::PipeConnection> c;
    if (win::ConnectPipe(pipe, c) == win::ERROR_SUCCESS) s_ = std::make_unique<ipc::PipeConn>(std::move(c), pipe);
  }
  bool Ok() const { return s_ != nullptr; }
  bool Send(std::int32_t code, std::string_view payload = {}) { return !ipc::Write(*s_, code, payload); }
  bool Var(std::string_view name, std::string_view value) {
    return Send(ipc::IpcVar, std::string(name) + ":" + std::string(value));
  }
  // One record, or the error (a time-out closes the pipe).
  wire::Result<ipc::IpcFrame> Read(std::chrono::milliseconds limit = 20s) {
    auto f = std::async(std::launch::async, [this] { return ipc::Read(*s_); });
    if (f.wait_for(limit) != std::future_status::ready) s_->Close();
    return f.get();
  }
  // A variable list up to its empty record.
  std::optional<ipc::VarList> ReadVars() {
    ipc::VarList vars;
    for (int i = 0; i < 16; ++i) {
      auto f = Read();
      if (!f || f->code != ipc::IpcVar) return std::nullopt;
      if (f->payload.empty()) return vars;
      ipc::Var v = ipc::SplitVar(f->payload);
      vars.emplace_back(v.name, v.value);
    }
    return std::nullopt;
  }
  void Close() {
    if (s_) s_->Close();
  }

 private:
  std::unique_ptr<ipc::PipeConn> s_;
};

// A plain TCP server on 127.0.0.1 standing for Orvane's RFB server.
class LocalServer {
 public:
  LocalServer() {
    fd_ = wiretest::ListenLoopback(8, port_);
  }
  ~LocalServer() { ::close(fd_); }
  int Port() const { return port_; }
  // The next connection within limit, or null.
  std::unique_ptr<wire::SocketStream> Accept(std::chrono::milliseconds limit = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return nullptr;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    auto s = wire::SocketStream::Adopt(c);
    return s ? std::move(s).value() : nullptr;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The technician's side of one session through the double.
struct Technician {
  std::unique_ptr<wire::Conn> relay;
  wire::Msg ok;
};

inline wire::Result<Technician> AskForSession(const CentralDouble& central, const std::string& to, int e2e, int p2p) {
  auto tls = wire::PinnedClientConfig(central.Pin());
  if (!tls) return tls.error();
  auto conn = agent::DialServer(central.Address(), *tls, agent::Timings{}, {});
  if (!conn) return conn.error();
  wire::Msg m;
  m.T = std::string(wire::kind::Connect);
  m.To = to;
  m.E2E = e2e;
  m.P2P = p2p;
  m.Key = "tecnico";
  if (wire::Error e = (*conn)->Send(m)) return e;
  auto ok = (*conn)->Recv(20s);
  if (!ok) return ok.error();
  if (ok->T != wire::kind::Ok) return wire::Error::New("refused: " + ok->Error);
  return Technician{std::move(conn).value(), *ok};
}

// The viewer half of the handshake over stream; it succeeds only against hostKey for context.
inline wire::Result<std::unique_ptr<wire::Stream>> ViewerHandshake(std::unique_ptr<wire::Stream> stream,
                                                                   const std::string& context,
                                                                   const e2e::HostPrivateKey& hostKey) {
  e2e::PublicKey want{};
  std::copy(hostKey.begin() + e2e::kKeySize, hostKey.end(), want.begin());
  e2e::Handshake hs = e2e::Client(std::make_unique<agent::RawOverWire>(std::move(stream)), context,
                                  [want](std::string_view, const e2e::PublicKey& got) {
                                    return got == want ? e2e::Error() : e2e::Error(e2e::ErrorCode::Refused, "other key");
                                  });
  if (hs.error) return wire::Error::New(hs.error.text());
  return std::unique_ptr<wire::Stream>(std::make_unique<agent::ChannelAsWire>(std::move(hs.conn)));
}

inline std::string ReadExactly(wire::Stream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  s.SetReadDeadline(wire::Clock::now() + 20s);
  while (got < n) {
    auto r = s.Read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got));
    if (r.err) break;
    got += r.n;
  }
  out.resize(got);
  return out;
}

}  // namespace sessiontest
