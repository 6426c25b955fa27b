// Outgoing sessions against the central-server double: every refusal as its ConnectError on the
// connect conversation, the loopback tunnel with its token, and an encrypted session through the
// relay to a second agent whose host side the test plays.
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gateway/internal/agent/e2e_streams.h"
#include "gateway/internal/agent/outgoing.h"
#include "gateway/internal/agent/tunnel.h"
#include "gateway/internal/e2e/handshake.h"
#include "gateway/internal/ipc/frame.h"
#include "tests/unit/gateway/agent/agent_test_support.h"
#include "tests/unit/gateway/wire/socket_pair.h"
#include "win/core/Random.h"

namespace {

using namespace agenttest;

// The variables of one list read from Orvane's end of the conversation.
std::map<std::string, std::string> ReadVars(wire::Stream& s) {
  std::map<std::string, std::string> vars;
  for (int i = 0; i < 16; ++i) {
    auto f = ipc::Read(s);
    if (!f || f->code != ipc::IpcVar || f->payload.empty()) break;
    const ipc::Var v = ipc::SplitVar(f->payload);
    vars[v.name] = v.value;
  }
  return vars;
}

// A TCP connection to 127.0.0.1:port whose reads give up after 20 s, or -1.
int ConnectLoopback(int port) {
  const int fd = wiretest::ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Orvane's end of a connect conversation served on its own thread.
struct Conversation {
  wiretest::StreamPair pair = wiretest::MakeStreamPair();
  std::unique_ptr<wire::SocketStream> app;  // Orvane's side
  std::thread task;
  std::atomic<bool> done{false};

  Conversation(agent::Agent& a, std::string payload) {
    auto s = wire::SocketStream::Adopt(pair.peer.fd);
    pair.peer.fd = -1;
    app = std::move(s).value();
    task = std::thread([this, &a, payload] {
      agent::connectOut(a, *pair.stream, payload);
      done = true;
    });
  }
  ~Conversation() {
    app->Close();
    if (task.joinable()) task.join();
  }
  // The gateway closed its end: Orvane reads the end of the stream.
  bool ClosedByGateway() {
    app->SetReadDeadline(wire::Clock::now() + 20s);
    std::uint8_t b[64];
    for (int i = 0; i < 100; ++i) {
      wire::IoResult r = app->Read(b);
      if (r.err) return r.err.Is(wire::ErrorKind::Eof);
    }
    return false;
  }
};

class Outgoing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(central_.Ok()); }

  agent::Config Base(const std::string& name, LogSink& log) {
    agent::Config c = DoubleConfig(central_, root_.Path() / name, "StrovinOutgoing" + name,
                                   [sink = log.Func(), name](std::string_view line) {
                                     sink(line);
                                     if (std::getenv("HALVEK_TEST_LOG")) {
                                       std::fprintf(stderr, "[%s] %.*s\n", name.c_str(), int(line.size()), line.data());
                                     }
                                   });
    c.RequireE2E = true;
    c.Timing.appClose = 300ms;
    return c;
  }

  // An online agent: the ID the double gave it.
  std::string WaitOnline(RunningAgent& a) {
    for (int i = 0; i < 400 && a->ID().empty(); ++i) std::this_thread::sleep_for(50ms);
    return a->ID();
  }

  TempRoot root_;
  fs::path record_ = root_.Path() / "relay";
  bool made_ = fs::create_directories(record_);
  CentralDouble central_{false, {"--record", record_.string()}};
  LogSink techLog_, hostLog_;
};

TEST(OutgoingText, TargetsAndReasons) {
  EXPECT_EQ(agent::ConnectTarget("  #123 456 789 \t"), "123 456 789");
  EXPECT_EQ(agent::ConnectTarget("# 12a"), "12a");
  EXPECT_EQ(agent::ConnectTarget("##5"), "#5");  // one '#' only
  EXPECT_EQ(agent::ConnectTarget(" # "), "");
  const std::pair<const char*, std::string_view> reasons[] = {
      {"blocked", "blocked"},         {"offline", "offline"}, {"timeout", "timeout"},
      {"bad_request", "bad_request"}, {"rate_limited", "rate_limit"}, {"rate_limit", "refused"},
      {"", "refused"},                {"busy", "refused"},
  };
  for (const auto& [error, code] : reasons) EXPECT_EQ(agent::RefusalReason(error), code) << error;
}

TEST_F(Outgoing, RefusalsReachTheAppAsConnectErrors) {
  agent::Config hostCfg = Base("host", hostLog_);
  auto host = StartAgent(hostCfg);
  agent::Config techCfg = Base("tech", techLog_);
  techCfg.Timing.connectAnswer = 500ms;
  auto tech = StartAgent(techCfg);
  ASSERT_TRUE(host && tech);
  const std::string hostID = WaitOnline(*host);
  ASSERT_FALSE(hostID.empty());
  ASSERT_FALSE(WaitOnline(*tech).empty());

  struct Case {
    std::string command;  // arranged on the double first
    std::string payload;
    std::string code;
    std::string detail;
  } cases[] = {
      {"", "  ", "bad_request", "ID vacío"},
      {"", "#999 999 999", "offline", "rechazado: offline"},
      {"refuse " + hostID + " blocked", hostID, "blocked", "rechazado: blocked"},
      {"refuse " + hostID + " rate_limited", hostID, "rate_limit", "rechazado: rate_limited"},
      {"refuse " + hostID + " busy", hostID, "refused", "rechazado: busy"},
      {"refuse " + hostID, "", "", ""},  // clears the refusal
      {"legacy " + hostID, hostID, "no_e2e", "el equipo remoto no soporta cifrado de extremo a extremo"},
      {"legacy " + hostID + " off", "", "", ""},
      {"unavailable offline", hostID, "offline", "rechazado: offline"},  // no Orvane waits there
      {"unavailable", "", "", ""},
      // Granted, but a name cannot be checked against a known host key.
      {"alias soporte-1 " + hostID, "soporte-1", "no_e2e", "el equipo remoto no soporta cifrado"},
      {"mute " + hostID, hostID, "timeout", ""},
      {"mute " + hostID + " off", "", "", ""},
  };
  for (const Case& c : cases) {
    if (!c.command.empty()) {
      ASSERT_TRUE(central_.Command(c.command));
      ASSERT_TRUE(central_.WaitFor("cmd ok")) << c.command;
    }
    if (c.code.empty()) continue;
    Conversation conv(**tech, c.payload);
    auto vars = ReadVars(*conv.app);
    EXPECT_EQ(vars["ConnectError"], c.code) << c.command;
    EXPECT_EQ(vars.count("TunnelPort"), 0u);
    const std::string to = agent::ConnectTarget(c.payload);
    auto line = techLog_.WaitFor("conectar a " + to + ": " + c.code + " (" + c.detail);
    EXPECT_TRUE(line) << c.command;
    // Orvane keeps its end open; the gateway still closes it after the app-close limit.
    EXPECT_TRUE(conv.ClosedByGateway()) << c.command;
    if (to.empty()) continue;
    // Every connect names the target as typed, offers encryption unless the target is a name, and no
    // direct path (off here).
    auto sent = central_.WaitFor("\"t\":\"connect\"", 1s);
    ASSERT_TRUE(sent) << c.command;
    const nlohmann::json m = nlohmann::json::parse(SplitRecv(*sent).second);
    EXPECT_EQ(m.value("to", ""), to);
    EXPECT_EQ(m.value("e2e", 0), to == "soporte-1" ? 0 : 1);
    EXPECT_EQ(m.value("from", ""), (*tech)->ID());
    EXPECT_EQ(m.value("p2p", 0), 0);
  }
}

TEST_F(Outgoing, ServerOutOfReachIsNoServer) {
  agent::Config cfg = Base("tech", techLog_);
  cfg.Server = "127.0.0.1:1";
  auto a = agent::Agent::New(cfg);
  ASSERT_TRUE(a);
  Conversation conv(**a, "123");
  EXPECT_EQ(ReadVars(*conv.app)["ConnectError"], "no_server");
  EXPECT_TRUE(techLog_.WaitFor("conectar a 123: no_server (dial tcp 127.0.0.1:1"));
  EXPECT_TRUE(conv.ClosedByGateway());
}

// The host's side of a session as a minimal gateway: accept on a new connection, the host
// handshake with its own ID, then an echo of everything the viewer sends.
void EchoHost(agent::Agent& a, const wire::Msg& in, std::stop_token) {
  auto dialed = a.dial();
  if (!dialed) return;
  std::unique_ptr<wire::Conn> c = std::move(dialed).value();
  wire::Msg accept;
  accept.T = std::string(wire::kind::Accept);
  accept.SID = in.SID;
  if (c->Send(accept)) return;
  e2e::Handshake hs = e2e::Server(std::make_unique<agent::RawOverWire>(std::move(c)), a.ID(), a.identity());
  if (hs.error) return;
  agent::ChannelAsWire ch(std::move(hs.conn));
  std::uint8_t buf[4096];
  for (;;) {
    wire::IoResult r = ch.Read(buf);
    if (r.err || ch.Write(std::span<const std::uint8_t>(buf, r.n)).err) break;
  }
  ch.CloseWrite();
  ch.Close();
}

TEST_F(Outgoing, EncryptedSessionThroughTheRelayAndTheTunnel) {
  agent::Services hostServices;
  hostServices.serveIncoming = EchoHost;
  auto host = StartAgent(Base("host", hostLog_), hostServices);
  auto tech = StartAgent(Base("tech", techLog_));
  ASSERT_TRUE(host && tech);
  const std::string hostID = WaitOnline(*host);
  ASSERT_FALSE(WaitOnline(*tech).empty());
  // Spaced and with '#': sent as typed, the normalised ID for the rest.
  const std::string spaced = " #" + hostID.substr(0, 3) + " " + hostID.substr(3) + " ";

  Conversation conv(**tech, spaced);
  auto vars = ReadVars(*conv.app);
  ASSERT_EQ(vars.count("ConnectError"), 0u) << vars["ConnectError"];
  const int port = std::atoi(vars["TunnelPort"].c_str());
  const std::string token = vars["TunnelToken"];
  ASSERT_GT(port, 0);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A local program with a wrong token is turned away; the viewer after it gets the session.
  {
    wiretest::RawFd intruder(ConnectLoopback(port));
    ASSERT_GE(intruder.fd, 0);
    std::string wrong = token;
    wrong[31] = wrong[31] == '0' ? '1' : '0';
    ASSERT_TRUE(intruder.WriteAll(wrong + "RFB 003.008\n"));
    EXPECT_EQ(intruder.ReadToEnd(), "");
  }
  EXPECT_TRUE(techLog_.WaitFor("túnel local: se rechazó una conexión sin el token correcto"));
  wiretest::RawFd viewer(ConnectLoopback(port));
  ASSERT_GE(viewer.fd, 0);
  const std::string plain = "RFB 003.008\n" + std::string(100000, 'x') + "fin";
  ASSERT_TRUE(viewer.WriteAll(token + plain));
  viewer.ShutdownWrite();
  const std::string echoed = viewer.ReadToEnd();
  EXPECT_TRUE(echoed == plain) << echoed.size() << " of " << plain.size() << " bytes came back";
  // The conversation ended once the tunnel had its connection.
  EXPECT_TRUE(conv.ClosedByGateway());

  const std::string to = agent::ConnectTarget(spaced);
  EXPECT_TRUE(techLog_.WaitFor("sesión saliente hacia " + to + " iniciada (cifrada de extremo a extremo, por el servidor)"));
  EXPECT_TRUE(techLog_.WaitFor("primera conexión a " + hostID + ": se recordó su identidad"));
  EXPECT_TRUE(techLog_.WaitFor("sesión saliente hacia " + to + " terminada"));
  // The grant was recorded under the normalised ID.
  auto ok = central_.WaitFor("\"t\":\"ok\"", 1s);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*tech)->recentOutgoing(hostID), nlohmann::json::parse(SplitRecv(*ok).second).value("sid", ""));

  // The relay saw ciphertext only (both halves recorded once they closed).
  EXPECT_TRUE(central_.WaitFor("relayed c"));
  EXPECT_TRUE(central_.WaitFor("relayed c"));
  std::string relayed;
  for (const auto& e : fs::directory_iterator(record_)) {
    std::ifstream in(e.path(), std::ios::binary);
    relayed += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_GT(relayed.size(), plain.size());
  EXPECT_EQ(relayed.find("RFB 003."), std::string::npos);
  EXPECT_EQ(relayed.find(std::string(64, 'x')), std::string::npos);
}

TEST_F(Outgoing, UnusedTunnelExpiresAndIsClosed) {
  agent::Services hostServices;
  hostServices.serveIncoming = EchoHost;
  auto host = StartAgent(Base("host", hostLog_), hostServices);
  agent::Config cfg = Base("tech", techLog_);
  cfg.Timing.tunnel = 300ms;
  auto tech = StartAgent(cfg);
  ASSERT_TRUE(host && tech);
  const std::string hostID = WaitOnline(*host);
  ASSERT_FALSE(WaitOnline(*tech).empty());
  Conversation conv(**tech, hostID);
  auto vars = ReadVars(*conv.app);
  const int port = std::atoi(vars["TunnelPort"].c_str());
  ASSERT_GT(port, 0);
  auto line = techLog_.WaitFor("conectar a " + hostID + ": la app no abrió el túnel: ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("i/o timeout"), std::string::npos) << *line;
  EXPECT_EQ(ConnectLoopback(port), -1);
  EXPECT_EQ(techLog_.Count("sesión saliente hacia"), 0u);
}

// Connections that send nothing or a wrong token, before and after the viewer's, hold it back in no
// way: tokens are read at once on each, and wrong ones do not use up the tunnel.
TEST(Tunnel, SilentAndWrongConnectionsDoNotHoldBackTheViewer) {
  auto ln = agent::ListenTunnel();
  ASSERT_TRUE(ln);
  auto token = agent::NewTunnelToken();
  ASSERT_TRUE(token);
  std::atomic<int> rejected{0};
  // The deadline is far: only reading the tokens side by side lets the viewer in in time.
  auto result = std::async(std::launch::async, [&] {
    return agent::AcceptWithToken(**ln, *token, wire::Clock::now() + 60s, [&] { ++rejected; });
  });
  const int port = (*ln)->Port();
  wiretest::RawFd silent(ConnectLoopback(port));
  ASSERT_GE(silent.fd, 0);
  std::string firstWrong = *token;
  firstWrong[0] = firstWrong[0] == 'a' ? 'b' : 'a';
  const std::string wrongs[] = {"", "short", std::string(32, 'g'), firstWrong + "more", token->substr(0, 31),
                                "", std::string(32, '0'), firstWrong};
  for (const std::string& w : wrongs) {
    wiretest::RawFd c(ConnectLoopback(port));
    ASSERT_GE(c.fd, 0);
    c.WriteAll(w);
    c.ShutdownWrite();  // a short token ends with the connection
    EXPECT_EQ(c.ReadToEnd(), "") << w;
  }
  wiretest::RawFd halfToken(ConnectLoopback(port));
  ASSERT_GE(halfToken.fd, 0);
  halfToken.WriteAll(token->substr(0, 16));  // and then nothing
  wiretest::RawFd viewer(ConnectLoopback(port));
  ASSERT_GE(viewer.fd, 0);
  ASSERT_TRUE(viewer.WriteAll(*token + "RFB"));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().Message();
  std::uint8_t rfb[3] = {};
  EXPECT_EQ((*r)->Read(rfb).n, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rfb), 3), "RFB");
  EXPECT_EQ(rejected.load(), 8);
  // The connections still silent are closed, and the tunnel takes no other.
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_EQ(halfToken.ReadToEnd(), "");
  (*ln).reset();
  EXPECT_EQ(ConnectLoopback(port), -1);
}

// Each connection has its own short wait for its token, and a sixth one being read makes the oldest
// go; the tunnel's deadline still holds for the accept.
TEST(Tunnel, EachConnectionHasItsOwnTokenWait) {
  auto token = agent::NewTunnelToken();
  ASSERT_TRUE(token);
  {
    auto ln = agent::ListenTunnel();
    ASSERT_TRUE(ln);
    std::atomic<int> rejected{0};
    auto result = std::async(std::launch::async, [&] {
      return agent::AcceptWithToken(**ln, *token, wire::Clock::now() + 60s, [&] { ++rejected; }, 200ms);
    });
    wiretest::RawFd silent(ConnectLoopback((*ln)->Port()));
    ASSERT_GE(silent.fd, 0);
    EXPECT_EQ(silent.ReadToEnd(), "");  // its own wait ended, not the tunnel's
    wiretest::RawFd viewer(ConnectLoopback((*ln)->Port()));
    ASSERT_TRUE(viewer.WriteAll(*token));
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(rejected.load(), 1);
  }
  {
    auto ln = agent::ListenTunnel();
    ASSERT_TRUE(ln);
    auto result = std::async(std::launch::async, [&] {
      return agent::AcceptWithToken(**ln, *token, wire::Clock::now() + 60s, {}, 60s);
    });
    std::vector<std::unique_ptr<wiretest::RawFd>> idle;
    for (int i = 0; i <= agent::kTunnelReaders; ++i) {
      idle.push_back(std::make_unique<wiretest::RawFd>(ConnectLoopback((*ln)->Port())));
      ASSERT_GE(idle.back()->fd, 0);
    }
    EXPECT_EQ(idle.front()->ReadToEnd(), "");  // made way for the sixth
    wiretest::RawFd viewer(ConnectLoopback((*ln)->Port()));
    ASSERT_TRUE(viewer.WriteAll(*token));
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());
  }
  auto ln = agent::ListenTunnel();
  ASSERT_TRUE(ln);
  auto r = agent::AcceptWithToken(**ln, *token, wire::Clock::now() + 200ms, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(wire::ErrorKind::Timeout)) << r.error().Message();
}

// Lines of /proc/self/<name>: a thread's stack stays mapped until it is joined, and its task is
// listed while it runs.
std::size_t ProcEntries(const char* name) {
  if (std::string(name) == "task") {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }
  std::ifstream in(std::string("/proc/self/") + name);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A local program that connects and closes in a loop: the readers are joined as they end, so neither
// threads nor their stacks pile up, and the viewer's token still opens the tunnel.
TEST(Tunnel, AConnectAndCloseFloodPilesUpNoReaders) {
  auto ln = agent::ListenTunnel();
  ASSERT_TRUE(ln);
  auto token = agent::NewTunnelToken();
  ASSERT_TRUE(token);
  std::atomic<int> rejected{0};
  const std::size_t tasksBefore = ProcEntries("task"), mapsBefore = ProcEntries("maps");
  auto result = std::async(std::launch::async, [&] {
    return agent::AcceptWithToken(**ln, *token, wire::Clock::now() + 120s, [&] { ++rejected; });
  });
  constexpr int kFlood = 1000;
  std::size_t mostTasks = 0;
  for (int i = 0; i < kFlood; ++i) {
    // Kept within the listen queue: a full one drops connects, and each then waits a second.
    for (int w = 0; w < 5000 && i - rejected.load() > agent::kTunnelBacklog / 2; ++w) std::this_thread::sleep_for(1ms);
    wiretest::RawFd c(ConnectLoopback((*ln)->Port()));
    ASSERT_GE(c.fd, 0) << i;
    if (i % 50 == 0) mostTasks = std::max(mostTasks, ProcEntries("task"));
  }
  for (int i = 0; i < 3000 && rejected.load() < kFlood; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rejected.load(), kFlood);
  mostTasks = std::max(mostTasks, ProcEntries("task"));
  EXPECT_LE(mostTasks, tasksBefore + 1 + agent::kTunnelThreads);
  // Joined stacks are unmapped: what stays is far below one mapping per connection.
  EXPECT_LT(ProcEntries("maps"), mapsBefore + kFlood / 4);
  wiretest::RawFd viewer(ConnectLoopback((*ln)->Port()));
  ASSERT_TRUE(viewer.WriteAll(*token));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(Tunnel, TokensAndTheirComparison) {
  auto a = agent::NewTunnelToken();
  auto b = agent::NewTunnelToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::string first = *a, last = *a;
  first[0] ^= 1;
  last[31] ^= 1;
  EXPECT_TRUE(agent::TokenEqual(*a, *a));
  EXPECT_FALSE(agent::TokenEqual(*a, first));
  EXPECT_FALSE(agent::TokenEqual(*a, last));
  EXPECT_FALSE(agent::TokenEqual(*a, a->substr(0, 31)));
  win::SetRandomFailureForTesting(true);
  EXPECT_FALSE(agent::NewTunnelToken());
  win::SetRandomFailureForTesting(false);
}

}  // namespace
