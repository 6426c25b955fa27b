// Incoming sessions against the central-server double: a technician asks for this machine, the
// agent joins the latest waiting Orvane's RFB port (a loopback TCP server here) to the relay or a
// direct connection, end-to-end encrypted; and every refusal with its log line.
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/internal/agent/outgoing.h"
#include "gateway/internal/agent/p2p.h"
#include "tests/unit/gateway/agent/session_test_support.h"

namespace {

using namespace sessiontest;

class IncomingSession : public ConnectedAgentTest {
 protected:
  IncomingSession() : ConnectedAgentTest("StrovinIncomingTest", true) {}

  agent::Config Base() {
    agent::Config c = ConnectedAgentTest::Base();
    c.RequireE2E = true;
    return c;
  }

  // A standby conversation registered with port, seen by the double as "avail" on.
  std::unique_ptr<Orvane> Register(const std::string& pipe, int port) {
    auto o = std::make_unique<Orvane>(pipe);
    EXPECT_TRUE(o->Ok() && o->Var(agent::kVarVNCConnectPort, std::to_string(port)));
    EXPECT_TRUE(central_.WaitFor("recv " + ctrl_ + " {\"t\":\"avail\",\"on\":true}"));
    return o;
  }

  // Everything relayed so far, one text per connection, once at least min bytes are there.
  std::vector<std::string> Relayed(std::size_t min) {
    std::vector<std::string> out;
    for (int i = 0; i < 250; ++i) {
      out.clear();
      std::size_t total = 0;
      for (const auto& f : fs::directory_iterator(root_.Path() / "relay")) {
        std::ifstream in(f.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        total += out.back().size();
      }
      if (total >= min) break;
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }

  // Starts the agent, registers rfb_ as the waiting Orvane's server and asks for a session.
  void StartAndAsk(const agent::Config& cfg, int e2e, int p2p) {
    a_ = StartConnected(cfg);
    ASSERT_TRUE(a_);
    orvane_ = Register(cfg.IPCAddr, rfb_.Port());
    auto tech = AskForSession(central_, id_, e2e, p2p);
    ASSERT_TRUE(tech) << tech.error().Message();
    tech_ = std::move(tech).value();
  }
  // The agent's connection to Orvane's RFB server.
  void AcceptLocal() {
    local_ = rfb_.Accept();
    ASSERT_TRUE(local_);
  }

  std::unique_ptr<RunningAgent> a_;
  LocalServer rfb_;
  std::unique_ptr<Orvane> orvane_;
  Technician tech_;
  std::unique_ptr<wire::SocketStream> local_;
};

// The stream ends (closed by the other side or an error) rather than stays silent for 20 s.
bool EndsSoon(wire::Stream& s) {
  std::uint8_t b;
  s.SetReadDeadline(wire::Clock::now() + 20s);
  return !s.Read(std::span<std::uint8_t>(&b, 1)).err.Is(wire::ErrorKind::Timeout);
}

// Bytes both ways between the technician's stream and Orvane's end, then the technician leaves.
void ExchangeAndLeave(wire::Stream& technician, wire::Stream& orvane, LogSink& log) {
  ASSERT_FALSE(orvane.WriteText("RFB 003.008\n").err);
  EXPECT_EQ(ReadExactly(technician, 12), "RFB 003.008\n");
  const std::string big(100000, 'x');  // several records
  ASSERT_FALSE(technician.WriteText("hola" + big).err);
  EXPECT_EQ(ReadExactly(orvane, 4 + big.size()), "hola" + big);
  technician.Close();
  EXPECT_TRUE(log.WaitFor("sesión entrante terminada"));
  std::uint8_t b;
  EXPECT_TRUE(orvane.Read(std::span<std::uint8_t>(&b, 1)).err);  // Orvane's connection ended too
}

TEST_F(IncomingSession, EncryptedRelayToTheLatestWaitingOrvane) {
  agent::Config cfg = Base();
  auto a = StartConnected(cfg);
  ASSERT_TRUE(a);
  LocalServer earlier, later;
  ASSERT_TRUE(earlier.Port() > 0 && later.Port() > 0);
  auto first = Register(cfg.IPCAddr, earlier.Port());
  auto second = Register(cfg.IPCAddr, later.Port());

  // The latest waiting registration gets the session.
  auto tech = AskForSession(central_, id_, 1, 0);
  ASSERT_TRUE(tech) << tech.error().Message();
  auto viewer = ViewerHandshake(std::move(tech->relay), id_, (*a)->identity());
  ASSERT_TRUE(viewer) << viewer.error().Message();
  auto rfb = later.Accept();
  ASSERT_TRUE(rfb);
  EXPECT_EQ(rfb->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(log_.WaitFor("sesión entrante iniciada (cifrada de extremo a extremo, por el servidor)"));
  EXPECT_TRUE(central_.WaitFor("relay "));
  ExchangeAndLeave(**viewer, *rfb, log_);
  EXPECT_FALSE(earlier.Accept(100ms));
  // What crossed the relay was the handshake and sealed records, never the session's bytes.
  const std::vector<std::string> relayed = Relayed(100000);
  ASSERT_EQ(relayed.size(), 2u);
  std::size_t total = 0;
  for (const std::string& r : relayed) {
    total += r.size();
    EXPECT_EQ(r.rfind("QVE1", 0), 0u);  // both hellos open with the magic
    EXPECT_EQ(r.find("RFB 003.008"), std::string::npos);
    EXPECT_EQ(r.find("hola"), std::string::npos);
    EXPECT_EQ(r.find(std::string(64, 'x')), std::string::npos);
  }
  EXPECT_GT(total, 100000u);

  // The later Orvane leaves: the next session goes to the earlier one's own port.
  second->Send(ipc::IpcClose, ipc::kCloseTag);
  ASSERT_TRUE(central_.WaitFor("recv " + ctrl_ + " {\"t\":\"avail\",\"on\":true}"));
  tech = AskForSession(central_, id_, 1, 0);
  ASSERT_TRUE(tech) << tech.error().Message();
  viewer = ViewerHandshake(std::move(tech->relay), id_, (*a)->identity());
  ASSERT_TRUE(viewer) << viewer.error().Message();
  rfb = earlier.Accept();
  ASSERT_TRUE(rfb);
  ExchangeAndLeave(**viewer, *rfb, log_);

  // Both left: refused, and no connection is opened.
  first->Close();
  ASSERT_TRUE(central_.WaitFor("recv " + ctrl_ + " {\"t\":\"avail\"}"));
  tech = AskForSession(central_, id_, 1, 0);
  ASSERT_TRUE(tech) << tech.error().Message();
  EXPECT_TRUE(log_.WaitFor("conexión entrante rechazada: la app no está esperando conexiones"));
  EXPECT_FALSE(earlier.Accept(200ms));
  EXPECT_FALSE(later.Accept(10ms));
  EXPECT_EQ(log_.Count("sesión entrante iniciada"), 2u);
}

TEST_F(IncomingSession, RefusalsBeforeAnyByteIsPiped) {
  const agent::Config cfg = Base();
  // Encryption is required and the viewer offers none (e2e absent).
  ASSERT_NO_FATAL_FAILURE(StartAndAsk(cfg, 0, 0));
  EXPECT_TRUE(log_.WaitFor("conexión entrante rechazada: el visor no soporta cifrado de extremo a extremo"));
  EXPECT_FALSE(rfb_.Accept(200ms));

  // Orvane's RFB server is not there: a registered port nobody listens on.
  int deadPort = 0;
  {
    LocalServer gone;
    deadPort = gone.Port();
  }
  auto dead = Register(cfg.IPCAddr, deadPort);
  auto tech = AskForSession(central_, id_, 1, 0);
  ASSERT_TRUE(tech) << tech.error().Message();
  tech_ = std::move(tech).value();
  auto line = log_.WaitFor("no se pudo conectar al servidor VNC local (puerto " + std::to_string(deadPort) + "): ");
  ASSERT_TRUE(line);
  // Nothing was accepted at the double for it: the technician's relay never starts.
  EXPECT_FALSE(central_.WaitFor("relay ", 200ms).has_value());
  EXPECT_EQ(log_.Count("sesión entrante iniciada"), 0u);
}

TEST_F(IncomingSession, PlainSessionWhenEncryptionIsNotRequired) {
  agent::Config cfg = Base();
  cfg.RequireE2E = false;
  ASSERT_NO_FATAL_FAILURE(StartAndAsk(cfg, 0, 0));
  ASSERT_NO_FATAL_FAILURE(AcceptLocal());
  EXPECT_TRUE(log_.WaitFor("sesión entrante iniciada SIN cifrado de extremo a extremo (el visor usa una versión anterior)"));
  ExchangeAndLeave(*tech_.relay, *local_, log_);
}

TEST_F(IncomingSession, StopEndsARunningSession) {
  ASSERT_NO_FATAL_FAILURE(StartAndAsk(Base(), 1, 0));
  auto viewer = ViewerHandshake(std::move(tech_.relay), id_, (*a_)->identity());
  ASSERT_TRUE(viewer) << viewer.error().Message();
  ASSERT_NO_FATAL_FAILURE(AcceptLocal());
  ASSERT_FALSE(local_->WriteText("RFB 003.008\n").err);
  ASSERT_EQ(ReadExactly(**viewer, 12), "RFB 003.008\n");
  EXPECT_EQ((*a_)->active().load(), 1);
  // The agent waits for its tasks when it goes: the session's connections must close.
  auto gone = std::async(std::launch::async, [this] { a_.reset(); });
  ASSERT_EQ(gone.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(EndsSoon(*local_));
  EXPECT_TRUE(log_.WaitFor("sesión entrante terminada"));
}

class IncomingRoute : public IncomingSession {
 protected:
  agent::Config Direct() {
    agent::Config c = Base();
    c.DisableP2P = false;
    c.P2PListen = "127.0.0.1:0";
    c.Timing.routeByte = std::chrono::milliseconds(500);
    return c;
  }

  // A session offered with encryption and a direct connection, up to the agent's connection to
  // Orvane's RFB server (by then the direct connection is registered).
  void AskWithRoute() {
    ASSERT_NO_FATAL_FAILURE(StartAndAsk(Direct(), 1, 1));
    ASSERT_NO_FATAL_FAILURE(AcceptLocal());
  }
};

TEST_F(IncomingRoute, RelayChosenByTheRouteByte) {
  ASSERT_NO_FATAL_FAILURE(StartAndAsk(Direct(), 1, 1));
  ASSERT_EQ(tech_.ok.P2P, 1);
  ASSERT_FALSE(tech_.relay->WriteText("R").err);
  auto viewer = ViewerHandshake(std::move(tech_.relay), id_, (*a_)->identity());
  ASSERT_TRUE(viewer) << viewer.error().Message();
  ASSERT_NO_FATAL_FAILURE(AcceptLocal());
  EXPECT_TRUE(log_.WaitFor("sesión entrante iniciada (cifrada de extremo a extremo, por el servidor)"));
  ExchangeAndLeave(**viewer, *local_, log_);
}

TEST_F(IncomingRoute, NoRouteByteEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(AskWithRoute());
  EXPECT_TRUE(log_.WaitFor("sesión entrante: no llegó la elección de ruta: "));
  // Both connections were closed: Orvane's and the technician's relay end.
  EXPECT_TRUE(EndsSoon(*local_));
  EXPECT_TRUE(EndsSoon(*tech_.relay));
}

TEST_F(IncomingRoute, DirectConnectionCarriesTheSessionAndReportsItsDuration) {
  ASSERT_NO_FATAL_FAILURE(AskWithRoute());
  ASSERT_EQ(tech_.ok.P2P, 1);
  ASSERT_FALSE(tech_.ok.Cands.empty());
  auto direct = agent::p2pDial(tech_.ok.Cands, tech_.ok.SID, 1500ms);
  ASSERT_TRUE(direct);
  ASSERT_FALSE(tech_.relay->WriteText("D").err);
  auto viewer = ViewerHandshake(std::move(direct), id_, (*a_)->identity());
  ASSERT_TRUE(viewer) << viewer.error().Message();
  auto started = log_.WaitFor("sesión entrante iniciada (cifrada de extremo a extremo, directa desde 127.0.0.1:");
  ASSERT_TRUE(started);
  clock_.Advance(1500);
  ExchangeAndLeave(**viewer, *local_, log_);
  auto end = central_.WaitFor("recv " + ctrl_ + " {\"t\":\"p2pend\"");
  ASSERT_TRUE(end);
  EXPECT_EQ(nlohmann::json::parse(SplitRecv(*end).second),
            (nlohmann::json{{"t", "p2pend"}, {"sid", tech_.ok.SID}, {"dur", 1500}}));
}

TEST_F(IncomingRoute, DirectChosenButNoneArrives) {
  ASSERT_NO_FATAL_FAILURE(AskWithRoute());
  ASSERT_FALSE(tech_.relay->WriteText("D").err);
  // The 5-second wait runs on the layer's clock; it may start after a step, so step until it ends.
  std::optional<std::string> gaveUp;
  for (int i = 0; i < 50 && !gaveUp; ++i) {
    ASSERT_TRUE(clock_.WaitForTimedWaiters(2, 20s));  // the keep-alive's wait and the hand-over's
    clock_.Advance(5000);
    gaveUp = log_.WaitFor("sesión entrante: el visor eligió conexión directa pero no llegó", 1, 200ms);
  }
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(log_.Count("sesión entrante iniciada"), 0u);
}

}  // namespace

namespace {

// Both real gateways through the double, which either joins the direct-connection flags into one or
// forwards each side's as it was sent: the route byte and the end-to-end handshake come on both
// sides or on neither, whatever each side has switched on.
TEST(RouteAgreement, BothGatewaysDecideFromTheSameFlags) {
  struct Case {
    bool forward, viewerP2P, hostP2P, name;
  };
  std::vector<Case> cases;
  for (bool forward : {false, true}) {
    for (bool viewerP2P : {true, false}) {
      for (bool hostP2P : {true, false}) cases.push_back({forward, viewerP2P, hostP2P, false});
    }
    cases.push_back({forward, true, true, true});  // a name: no host key to check, so plain
  }
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    SCOPED_TRACE(std::string(c.forward ? "flags forwarded" : "one flag") + ", viewer p2p " +
                 (c.viewerP2P ? "on" : "off") + ", host p2p " + (c.hostP2P ? "on" : "off") +
                 (c.name ? ", target by name" : ""));
    TempRoot root;
    LogSink hostLog, techLog;
    CentralDouble central(false, c.forward ? std::vector<std::string>{"--forward-flags"} : std::vector<std::string>{});
    ASSERT_TRUE(central.Ok());
    const auto configure = [&](const std::string& name, LogSink& log, bool p2p) {
      agent::Config cfg = DoubleConfig(central, root.Path() / name, "StrovinRoute" + name + std::to_string(n), log.Func());
      cfg.RequireE2E = false;
      cfg.DisableP2P = !p2p;
      cfg.P2PListen = "127.0.0.1:0";
      cfg.P2PInterfaces = [] { return std::vector<agent::NetInterface>{}; };
      cfg.Timing.p2pDial = std::chrono::seconds(10);  // the route is tested, not the race's limit
      return cfg;
    };
    const agent::Config hostCfg = configure("host", hostLog, c.hostP2P);
    auto host = StartAgent(hostCfg, RealServices());
    auto tech = StartAgent(configure("tech", techLog, c.viewerP2P), RealServices());
    ASSERT_TRUE(host && tech);
    std::string hostID;
    for (int i = 0; i < 400 && ((*host)->ID().empty() || (*tech)->ID().empty()); ++i) std::this_thread::sleep_for(20ms);
    hostID = (*host)->ID();
    ASSERT_FALSE(hostID.empty());
    ASSERT_FALSE((*tech)->ID().empty());
    LocalServer rfb;
    Orvane orvane(hostCfg.IPCAddr);
    ASSERT_TRUE(orvane.Ok() && orvane.Var(agent::kVarVNCConnectPort, std::to_string(rfb.Port())));
    ASSERT_TRUE(central.WaitFor("{\"t\":\"avail\",\"on\":true}"));
    std::string target = hostID;
    if (c.name) {
      target = "soporte-1";
      ASSERT_TRUE(central.Command("alias " + target + " " + hostID));
      ASSERT_TRUE(central.WaitFor("cmd ok"));
    }

    // Orvane's viewer side: the connect conversation, then the tunnel with its token.
    wiretest::StreamPair pair = wiretest::MakeStreamPair();
    auto app = wire::SocketStream::Adopt(pair.peer.fd);
    ASSERT_TRUE(app);
    pair.peer.fd = -1;
    std::thread conversation([&] { agent::connectOut(**tech, *pair.stream, target); });
    std::map<std::string, std::string> vars;
    for (int i = 0; i < 16; ++i) {
      auto f = ipc::Read(**app);
      if (!f || f->code != ipc::IpcVar || f->payload.empty()) break;
      const ipc::Var v = ipc::SplitVar(f->payload);
      vars[v.name] = v.value;
    }
    std::unique_ptr<wire::SocketStream> tunnel;
    if (vars.count("TunnelPort")) {
      auto dialed = agent::DialTCP("127.0.0.1:" + vars["TunnelPort"], 5s, {});
      if (dialed) tunnel = std::move(dialed).value();
    }
    std::unique_ptr<wire::SocketStream> local;
    if (tunnel && !tunnel->WriteText(vars["TunnelToken"] + "RFB 003.008\n").err) local = rfb.Accept();
    if (local) {
      EXPECT_EQ(ReadExactly(*local, 12), "RFB 003.008\n");
      EXPECT_FALSE(local->WriteText("hola").err);
      EXPECT_EQ(ReadExactly(*tunnel, 4), "hola");
    }
    if (local) local->Close();
    if (tunnel) tunnel->Close();
    (*app)->Close();
    conversation.join();
    EXPECT_EQ(vars.count("ConnectError"), 0u) << vars["ConnectError"];
    ASSERT_TRUE(local) << "no session reached Orvane's server";

    const bool direct = c.viewerP2P && c.hostP2P && !c.name;
    const std::string techRoute = c.name ? "por el servidor, SIN cifrado"
                                  : direct ? "cifrada de extremo a extremo, directa a "
                                           : "cifrada de extremo a extremo, por el servidor)";
    const std::string hostRoute = c.name ? "sesión entrante iniciada SIN cifrado"
                                  : direct ? "sesión entrante iniciada (cifrada de extremo a extremo, directa desde "
                                           : "sesión entrante iniciada (cifrada de extremo a extremo, por el servidor)";
    EXPECT_TRUE(techLog.WaitFor("sesión saliente hacia " + target + " iniciada (" + techRoute));
    EXPECT_TRUE(hostLog.WaitFor(hostRoute));
  }
}

}  // namespace
