// Incoming sessions against the central-server double: a technician asks for this machine, the
// agent joins the latest waiting Orvane's RFB port (a loopback TCP server here) to the relay or a
// direct connection, end-to-end encrypted; and every refusal with its log line.
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "gateway/internal/agent/p2p.h"
#include "tests/unit/gateway/agent/session_test_support.h"

namespace {

using namespace sessiontest;

class IncomingSession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(central_.Ok()); }

  agent::Config Base() {
    agent::Config c;
    c.Server = central_.Address();
    c.Fingerprint = central_.Pin();
    c.KeyFile = (root_.Path() / "device.key").string();
    c.IPCAddr = "\\\\.\\pipe\\StrovinIncomingTest";
    c.Logger = log_.Func();
    c.RequireE2E = true;
    c.DisableP2P = true;
    c.DisableUPnP = true;
    return c;
  }

  std::unique_ptr<RunningAgent> StartConnected(agent::Config cfg) {
    auto a = agent::Agent::New(std::move(cfg), RealServices());
    if (!a) {
      ADD_FAILURE() << a.error().Message();
      return nullptr;
    }
    auto running = std::make_unique<RunningAgent>(std::move(a).value());
    auto welcome = central_.WaitFor("\"t\":\"welcome\"");
    if (!welcome || !log_.WaitFor("conectado al servidor") || !log_.WaitFor("escuchando en")) {
      ADD_FAILURE() << "no control session";
      return nullptr;
    }
    ctrl_ = SplitRecv(*welcome).first;
    id_ = nlohmann::json::parse(SplitRecv(*welcome).second).value("id", "");
    return running;
  }

  // A standby conversation registered with port, seen by the double as "avail" on.
  std::unique_ptr<Orvane> Register(const std::string& pipe, int port) {
    auto o = std::make_unique<Orvane>(pipe);
    EXPECT_TRUE(o->Ok() && o->Var(agent::kVarVNCConnectPort, std::to_string(port)));
    EXPECT_TRUE(central_.WaitFor("recv " + ctrl_ + " {\"t\":\"avail\",\"on\":true}"));
    return o;
  }

  // The double keeps a copy of every relayed byte here.
  static std::vector<std::string> Recording(const TempRoot& root) {
    fs::create_directories(root.Path() / "relay");
    return {"--record", (root.Path() / "relay").string()};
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

  TempRoot root_;
  win::FakeClock clock_{1'000'000};
  win::ScopedClock scoped_{clock_};
  CentralDouble central_{false, Recording(root_)};
  LogSink log_;
  std::string ctrl_, id_;
};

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
  agent::Config cfg = Base();
  auto a = StartConnected(cfg);
  ASSERT_TRUE(a);
  LocalServer rfb;
  auto orvane = Register(cfg.IPCAddr, rfb.Port());

  // Encryption is required and the viewer offers none (e2e absent).
  auto tech = AskForSession(central_, id_, 0, 0);
  ASSERT_TRUE(tech) << tech.error().Message();
  EXPECT_TRUE(log_.WaitFor("conexión entrante rechazada: el visor no soporta cifrado de extremo a extremo"));
  EXPECT_FALSE(rfb.Accept(200ms));

  // Orvane's RFB server is not there: a registered port nobody listens on.
  int deadPort = 0;
  {
    LocalServer gone;
    deadPort = gone.Port();
  }
  auto dead = Register(cfg.IPCAddr, deadPort);
  tech = AskForSession(central_, id_, 1, 0);
  ASSERT_TRUE(tech) << tech.error().Message();
  auto line = log_.WaitFor("no se pudo conectar al servidor VNC local (puerto " + std::to_string(deadPort) + "): ");
  ASSERT_TRUE(line);
  // Nothing was accepted at the double for it: the technician's relay never starts.
  EXPECT_FALSE(central_.WaitFor("relay ", 200ms).has_value());
  EXPECT_EQ(log_.Count("sesión entrante iniciada"), 0u);
}

TEST_F(IncomingSession, PlainSessionWhenEncryptionIsNotRequired) {
  agent::Config cfg = Base();
  cfg.RequireE2E = false;
  auto a = StartConnected(cfg);
  ASSERT_TRUE(a);
  LocalServer rfb;
  auto orvane = Register(cfg.IPCAddr, rfb.Port());
  auto tech = AskForSession(central_, id_, 0, 0);
  ASSERT_TRUE(tech) << tech.error().Message();
  auto local = rfb.Accept();
  ASSERT_TRUE(local);
  EXPECT_TRUE(log_.WaitFor("sesión entrante iniciada SIN cifrado de extremo a extremo (el visor usa una versión anterior)"));
  ExchangeAndLeave(*tech->relay, *local, log_);
}

TEST_F(IncomingSession, StopEndsARunningSession) {
  agent::Config cfg = Base();
  auto a = StartConnected(cfg);
  ASSERT_TRUE(a);
  LocalServer rfb;
  auto orvane = Register(cfg.IPCAddr, rfb.Port());
  auto tech = AskForSession(central_, id_, 1, 0);
  ASSERT_TRUE(tech) << tech.error().Message();
  auto viewer = ViewerHandshake(std::move(tech->relay), id_, (*a)->identity());
  ASSERT_TRUE(viewer) << viewer.error().Message();
  auto local = rfb.Accept();
  ASSERT_TRUE(local);
  ASSERT_FALSE(local->WriteText("RFB 003.008\n").err);
  ASSERT_EQ(ReadExactly(**viewer, 12), "RFB 003.008\n");
  EXPECT_EQ((*a)->active().load(), 1);
  // The agent waits for its tasks when it goes: the session's connections must close.
  auto gone = std::async(std::launch::async, [&a] { a.reset(); });
  ASSERT_EQ(gone.wait_for(20s), std::future_status::ready);
  std::uint8_t b;
  local->SetReadDeadline(wire::Clock::now() + 20s);
  EXPECT_FALSE(local->Read(std::span<std::uint8_t>(&b, 1)).err.Is(wire::ErrorKind::Timeout));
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
};

TEST_F(IncomingRoute, RelayChosenByTheRouteByte) {
  agent::Config cfg = Direct();
  auto a = StartConnected(cfg);
  ASSERT_TRUE(a);
  LocalServer rfb;
  auto orvane = Register(cfg.IPCAddr, rfb.Port());
  auto tech = AskForSession(central_, id_, 1, 1);
  ASSERT_TRUE(tech) << tech.error().Message();
  ASSERT_EQ(tech->ok.P2P, 1);
  ASSERT_FALSE(tech->relay->WriteText("R").err);
  auto viewer = ViewerHandshake(std::move(tech->relay), id_, (*a)->identity());
  ASSERT_TRUE(viewer) << viewer.error().Message();
  auto local = rfb.Accept();
  ASSERT_TRUE(local);
  EXPECT_TRUE(log_.WaitFor("sesión entrante iniciada (cifrada de extremo a extremo, por el servidor)"));
  ExchangeAndLeave(**viewer, *local, log_);
}

TEST_F(IncomingRoute, NoRouteByteEndsTheSession) {
  agent::Config cfg = Direct();
  auto a = StartConnected(cfg);
  ASSERT_TRUE(a);
  LocalServer rfb;
  auto orvane = Register(cfg.IPCAddr, rfb.Port());
  auto tech = AskForSession(central_, id_, 1, 1);
  ASSERT_TRUE(tech) << tech.error().Message();
  auto local = rfb.Accept();
  ASSERT_TRUE(local);
  EXPECT_TRUE(log_.WaitFor("sesión entrante: no llegó la elección de ruta: "));
  // Both connections were closed: Orvane's and the technician's relay end.
  std::uint8_t b;
  local->SetReadDeadline(wire::Clock::now() + 20s);
  EXPECT_FALSE(local->Read(std::span<std::uint8_t>(&b, 1)).err.Is(wire::ErrorKind::Timeout));
  tech->relay->SetReadDeadline(wire::Clock::now() + 20s);
  EXPECT_FALSE(tech->relay->Read(std::span<std::uint8_t>(&b, 1)).err.Is(wire::ErrorKind::Timeout));
}

TEST_F(IncomingRoute, DirectConnectionCarriesTheSessionAndReportsItsDuration) {
  agent::Config cfg = Direct();
  auto a = StartConnected(cfg);
  ASSERT_TRUE(a);
  LocalServer rfb;
  auto orvane = Register(cfg.IPCAddr, rfb.Port());
  auto tech = AskForSession(central_, id_, 1, 1);
  ASSERT_TRUE(tech) << tech.error().Message();
  ASSERT_EQ(tech->ok.P2P, 1);
  ASSERT_FALSE(tech->ok.Cands.empty());
  // The host registers the session before it dials Orvane; its local connection shows that.
  auto local = rfb.Accept();
  ASSERT_TRUE(local);
  auto direct = agent::p2pDial(tech->ok.Cands, tech->ok.SID, 1500ms);
  ASSERT_TRUE(direct);
  ASSERT_FALSE(tech->relay->WriteText("D").err);
  auto viewer = ViewerHandshake(std::move(direct), id_, (*a)->identity());
  ASSERT_TRUE(viewer) << viewer.error().Message();
  auto started = log_.WaitFor("sesión entrante iniciada (cifrada de extremo a extremo, directa desde 127.0.0.1:");
  ASSERT_TRUE(started);
  clock_.Advance(1500);
  ExchangeAndLeave(**viewer, *local, log_);
  auto end = central_.WaitFor("recv " + ctrl_ + " {\"t\":\"p2pend\"");
  ASSERT_TRUE(end);
  EXPECT_EQ(nlohmann::json::parse(SplitRecv(*end).second),
            (nlohmann::json{{"t", "p2pend"}, {"sid", tech->ok.SID}, {"dur", 1500}}));
}

TEST_F(IncomingRoute, DirectChosenButNoneArrives) {
  agent::Config cfg = Direct();
  auto a = StartConnected(cfg);
  ASSERT_TRUE(a);
  LocalServer rfb;
  auto orvane = Register(cfg.IPCAddr, rfb.Port());
  auto tech = AskForSession(central_, id_, 1, 1);
  ASSERT_TRUE(tech) << tech.error().Message();
  auto local = rfb.Accept();
  ASSERT_TRUE(local);
  ASSERT_FALSE(tech->relay->WriteText("D").err);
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
