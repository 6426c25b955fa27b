// Two Strovins as processes against the central double: a technician's scripted Orvane asks for
// a partner, libvncclient reads through the tunnel the screen that x11vnc serves behind the
// customer's gateway, and every refusal shows where the technician or the customer sees it.
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "tests/gateway_e2e/gateway_e2e_support.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"

namespace {

using namespace gwe2e;
using agenttest::CentralDouble;

constexpr int kWidth = 320, kHeight = 240;
const std::string kPassword = "secret12";

class GatewaySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> args = {"--record", record_.string()};
    if (ForwardFlags()) args.push_back("--forward-flags");
    central_ = std::make_unique<CentralDouble>(false, args);
    ASSERT_TRUE(central_->Ok());
    customer_ = std::make_unique<Gateway>(*central_, CustomerP2P());
    technician_ = std::make_unique<Gateway>(*central_, TechnicianP2P());
    ASSERT_TRUE(customer_->Started() && technician_->Started());
    customerID_ = customer_->WaitForID();
    ASSERT_FALSE(customerID_.empty());
    ASSERT_FALSE(technician_->WaitForID().empty());
  }
  virtual std::string CustomerP2P() const { return {}; }
  virtual std::string TechnicianP2P() const { return {}; }
  // The double forwards each side's flags as sent instead of joining them into one.
  virtual bool ForwardFlags() const { return false; }

  // x11vnc on Xvfb with the photo painted, registered by the customer's scripted Orvane.
  void ServeScreen() {
    for (const char* program : {"Xvfb", "x11vnc"})
      if (peers::FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed (scripts/deps installs it)";
    peers::MakePasswordFile(dir_.File("passwd"), kPassword);
    xvfb_ = std::make_unique<peers::XvfbServer>(kWidth, kHeight);
    const peers::RunResult painted = peers::Run({peers::PaintProgram(), "-photo"}, xvfb_->Env());
    ASSERT_EQ(painted.exitCode, 0) << painted.err;
    vnc_ = std::make_unique<peers::X11VncServer>(*xvfb_, dir_.File("passwd"));
    standby_ = std::make_unique<AppPipe>(*customer_);
    ASSERT_TRUE(standby_->Ok());
    ASSERT_TRUE(standby_->Send(ipc::IpcVar, "VNCConnectPort:" + std::to_string(vnc_->port())));
    ASSERT_TRUE(central_->WaitFor("\"on\":true"));
  }

  // The technician's connect conversation: the answer's variables.
  std::map<std::string, std::string> Connect(AppPipe& app, const std::string& target) {
    EXPECT_TRUE(app.Ok());
    EXPECT_TRUE(app.Send(ipc::IpcConnect, target));
    return app.ReadVars();
  }

  // libvncclient through the tunnel; the picture must be the display's, pixel for pixel.
  void GrabThroughTunnel(const std::map<std::string, std::string>& vars) {
    ASSERT_EQ(vars.count("ConnectError"), 0u) << vars.at("ConnectError");
    ASSERT_EQ(vars.count("TunnelToken"), 1u);
    TokenRelay relay(std::atoi(vars.at("TunnelPort").c_str()), vars.at("TunnelToken"));
    ASSERT_GT(relay.Port(), 0);
    const std::string out = dir_.File("tunnel.ppm");
    const peers::RunResult r = peers::Run(
        {peers::RfbGrabProgram(), "-p", kPassword, "-o", out, "127.0.0.1:" + std::to_string(relay.Port()), "zrle"}, {},
        peers::Millis(60000));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(peers::CompareImages(peers::GrabDisplay(xvfb_->display()), peers::ReadPpm(out)), "");
  }

  // Everything the double relayed, once the halves that carried bytes closed.
  std::string Relayed(int halves = 2) {
    for (int i = 0; i < halves; ++i) EXPECT_TRUE(central_->WaitFor("relayed c", 60s));
    std::string all;
    for (const auto& e : fs::directory_iterator(record_)) {
      std::ifstream in(e.path(), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  peers::TempDir dir_;
  fs::path record_ = dir_.File("relay");
  bool made_ = fs::create_directories(record_);
  std::unique_ptr<CentralDouble> central_;
  std::unique_ptr<Gateway> customer_, technician_;
  std::string customerID_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
  std::unique_ptr<peers::X11VncServer> vnc_;
  std::unique_ptr<AppPipe> standby_;
};

TEST_F(GatewaySessions, RelaySessionShowsTheServedScreenAndTheRelaySeesOnlyCiphertext) {
  ASSERT_NO_FATAL_FAILURE(ServeScreen());
  if (IsSkipped()) return;
  AppPipe app(*technician_);
  ASSERT_NO_FATAL_FAILURE(GrabThroughTunnel(Connect(app, "#" + customerID_)));
  EXPECT_TRUE(technician_->HasLine("sesión saliente hacia " + customerID_ +
                                   " iniciada (cifrada de extremo a extremo, por el servidor)"));
  EXPECT_TRUE(customer_->HasLine("sesión entrante iniciada (cifrada de extremo a extremo, por el servidor)"));
  EXPECT_TRUE(technician_->HasLine("primera conexión a " + customerID_ + ": se recordó su identidad"));
  EXPECT_TRUE(technician_->HasLine("sesión saliente hacia " + customerID_ + " terminada"));
  const std::string relayed = Relayed();
  EXPECT_GT(relayed.size(), std::size_t(kWidth) * kHeight);  // the screen went through the relay
  EXPECT_EQ(relayed.find("RFB 003."), std::string::npos);
}

TEST_F(GatewaySessions, ServerRefusalsReachTheTechniciansPipe) {
  struct Case {
    std::string arrange;
    std::string target;
    std::string code;
  } cases[] = {
      {"", "999999999", "offline"},
      {"refuse " + customerID_ + " blocked", customerID_, "blocked"},
      {"refuse " + customerID_, "", ""},
      {"legacy " + customerID_, customerID_, "no_e2e"},
      {"legacy " + customerID_ + " off", "", ""},
      // The customer's gateway is online but no Orvane waits there.
      {"unavailable offline", customerID_, "offline"},
  };
  // Orvane keeps each refused pipe open; the gateway closes each within its five seconds. The
  // conversations run side by side, each one's refusal read before the next case is arranged.
  std::vector<std::pair<std::string, std::unique_ptr<AppPipe>>> refused;
  for (const Case& c : cases) {
    if (!c.arrange.empty()) {
      ASSERT_TRUE(central_->Command(c.arrange));
      ASSERT_TRUE(central_->WaitFor("cmd ok")) << c.arrange;
    }
    if (c.code.empty()) continue;
    auto app = std::make_unique<AppPipe>(*technician_);
    EXPECT_EQ(Connect(*app, c.target)["ConnectError"], c.code) << c.arrange;
    EXPECT_TRUE(technician_->HasLine("conectar a " + c.target + ": " + c.code + " (")) << c.arrange;
    refused.emplace_back(c.arrange, std::move(app));
  }
  for (auto& [arrange, app] : refused) EXPECT_TRUE(app->EndsWithin(15s)) << arrange;
}

// Without the server's check, a customer whose Orvane is not waiting turns the session down
// itself; the technician's handshake then finds nobody.
TEST_F(GatewaySessions, CustomerWithoutWaitingOrvaneRefusesTheIncomingSession) {
  AppPipe app(*technician_);
  EXPECT_EQ(Connect(app, customerID_)["ConnectError"], "security");
  EXPECT_TRUE(customer_->HasLine("conexión entrante rechazada: la app no está esperando conexiones"));
  EXPECT_TRUE(technician_->HasLine("conectar a " + customerID_ + ": security (cifrado de extremo a extremo: "));
}

TEST_F(GatewaySessions, WrongTokenIsTurnedAwayAndAnUnusedTunnelExpires) {
  ASSERT_NO_FATAL_FAILURE(ServeScreen());
  if (IsSkipped()) return;
  AppPipe app(*technician_);
  auto vars = Connect(app, customerID_);
  ASSERT_EQ(vars.count("TunnelToken"), 1u);
  const int port = std::atoi(vars["TunnelPort"].c_str());
  {
    wiretest::RawFd intruder(ConnectLoopback(port));
    ASSERT_GE(intruder.fd, 0);
    ASSERT_TRUE(intruder.WriteAll(std::string(32, '0')));
    EXPECT_EQ(intruder.ReadToEnd(), "");
  }
  EXPECT_TRUE(technician_->HasLine("túnel local: se rechazó una conexión sin el token correcto"));
  // Nobody else comes: ten seconds after the tunnel was told it is gone.
  EXPECT_TRUE(technician_->HasLine("conectar a " + customerID_ + ": la app no abrió el túnel: ", 40s));
  EXPECT_EQ(ConnectLoopback(port), -1);
  EXPECT_FALSE(technician_->HasLine("sesión saliente hacia", 0ms));
}

// Direct connections on loopback on both sides: the session goes straight between the gateways.
class DirectSessions : public GatewaySessions {
 protected:
  std::string CustomerP2P() const override { return "127.0.0.1:0"; }
  std::string TechnicianP2P() const override { return "127.0.0.1:0"; }
};

TEST_F(DirectSessions, DirectSessionShowsTheServedScreen) {
  ASSERT_NO_FATAL_FAILURE(ServeScreen());
  if (IsSkipped()) return;
  AppPipe app(*technician_);
  ASSERT_NO_FATAL_FAILURE(GrabThroughTunnel(Connect(app, customerID_)));
  EXPECT_TRUE(technician_->HasLine("sesión saliente hacia " + customerID_ +
                                   " iniciada (cifrada de extremo a extremo, directa a 127.0.0.1:"));
  EXPECT_TRUE(customer_->HasLine("sesión entrante iniciada (cifrada de extremo a extremo, directa desde 127.0.0.1:"));
  // Only the route byte 'D' went through the relay, never the session.
  EXPECT_LT(Relayed(1).size(), 16u);
}

}  // namespace

namespace {

// A double that forwards each side's direct-connection flag unchanged, with direct connections on
// only at the technician's: both gateways still agree on the relay.
class ForwardedFlagsSessions : public GatewaySessions {
 protected:
  std::string TechnicianP2P() const override { return "127.0.0.1:0"; }
  bool ForwardFlags() const override { return true; }
};

TEST_F(ForwardedFlagsSessions, OnlyTheTechnicianOffersDirectSoTheRelayIsUsed) {
  ASSERT_NO_FATAL_FAILURE(ServeScreen());
  if (IsSkipped()) return;
  AppPipe app(*technician_);
  ASSERT_NO_FATAL_FAILURE(GrabThroughTunnel(Connect(app, customerID_)));
  EXPECT_TRUE(technician_->HasLine("sesión saliente hacia " + customerID_ +
                                   " iniciada (cifrada de extremo a extremo, por el servidor)"));
  EXPECT_TRUE(customer_->HasLine("sesión entrante iniciada (cifrada de extremo a extremo, por el servidor)"));
}

class ForwardedDirectSessions : public DirectSessions {
 protected:
  bool ForwardFlags() const override { return true; }
};

TEST_F(ForwardedDirectSessions, DirectSessionShowsTheServedScreen) {
  ASSERT_NO_FATAL_FAILURE(ServeScreen());
  if (IsSkipped()) return;
  AppPipe app(*technician_);
  ASSERT_NO_FATAL_FAILURE(GrabThroughTunnel(Connect(app, customerID_)));
  EXPECT_TRUE(customer_->HasLine("sesión entrante iniciada (cifrada de extremo a extremo, directa desde 127.0.0.1:"));
  EXPECT_LT(Relayed(1).size(), 16u);
}

}  // namespace
