// Wake-on-LAN over real UDP sockets: loopback receivers for the packet bytes, the MAC cap and
// the ports; the default broadcast destinations only inside network namespaces the test makes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <nlohmann/json.hpp>

#include "gateway/cmd/strovin/AgentRunner.h"
#include "gateway/cmd/strovin/Logger.h"
#include "gateway/internal/agent/wake.h"
#include "tests/unit/gateway/agent/agent_test_support.h"

namespace {

using namespace agenttest;

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::string dst;  // the IPv4 destination of the datagram
};

// A UDP socket that records each datagram's destination address.
class Receiver {
 public:
  // Binds addr:port (port 0: ephemeral); Ok() false with the error in Why().
  Receiver(const std::string& addr, int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Receiver() { ::close(fd_); }
  bool Ok() const { return port_ > 0; }
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }

  // Up to n datagrams, each awaited at most limit.
  std::vector<Packet> Take(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::vector<Packet> out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) break;
      Packet pkt;
      pkt.bytes.resize(2048);
      iovec iov{pkt.bytes.data(), pkt.bytes.size()};
      alignas(cmsghdr) char control[256];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(fd_, &msg, 0);
      if (got < 0) break;
      pkt.bytes.resize(static_cast<std::size_t>(got));
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          char buf[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &info.ipi_addr, buf, sizeof buf);
          pkt.dst = buf;
        }
      }
      out.push_back(std::move(pkt));
    }
    return out;
  }

 private:
  int fd_;
  int port_ = 0;
  std::string why_;
};

// Every UDP datagram arriving in a namespace, in arrival order: "destination:port".
class UdpCapture {
 public:
  UdpCapture() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP)) {}
  ~UdpCapture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  std::vector<std::string> Take(std::size_t n, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) break;
      std::uint8_t b[2048];
      const ssize_t got = ::recv(fd_, b, sizeof b, 0);
      if (got < 20) break;
      const std::size_t ihl = (b[0] & 0x0F) * 4u;
      if (static_cast<std::size_t>(got) < ihl + 8) break;
      char dst[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, b + 16, dst, sizeof dst);
      out.push_back(std::string(dst) + ":" + std::to_string((b[ihl + 2] << 8) | b[ihl + 3]));
    }
    return out;
  }

 private:
  int fd_;
};

std::vector<std::uint8_t> Expected(std::array<std::uint8_t, 6> mac) {
  std::vector<std::uint8_t> p(6, 0xFF);
  for (int i = 0; i < 16; ++i) p.insert(p.end(), mac.begin(), mac.end());
  return p;
}

agent::WakeSettings Loopback(std::vector<std::string> targets, std::vector<int> ports) {
  agent::WakeSettings s;
  s.targets = std::move(targets);
  s.ports = std::move(ports);
  s.passGap = 20ms;
  return s;
}

TEST(Wake, MagicPacketsInPassOrderToEachTargetAndPort) {
  Receiver a("0.0.0.0", 0), b("0.0.0.0", 0);
  ASSERT_TRUE(a.Ok() && b.Ok()) << a.Why() << b.Why();
  LogSink log;
  agent::sendWake({" 00-1a-2b-3c-4d-5e "}, Loopback({"127.0.0.1", "127.0.0.2"}, {a.Port(), b.Port()}), log.Func(),
                  {});
  const auto want = Expected({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  EXPECT_EQ(want.size(), agent::kMagicPacketLen);
  for (Receiver* r : {&a, &b}) {
    const auto got = r->Take(7, 300ms);  // one more than sent: none may follow
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes, want);
      EXPECT_EQ(got[i].dst, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2") << i;
    }
  }
  // 1 MAC x 2 targets x 2 ports x 3 passes.
  EXPECT_EQ(log.Count("encendido remoto: enviados 12 paquetes para 1 tarjeta(s) de red"), 1u);
}

// A stop during the wait after a pass ends the sending: no later pass follows.
TEST(Wake, StopEndsThePasses) {
  Receiver r("127.0.0.1", 0);
  ASSERT_TRUE(r.Ok()) << r.Why();
  LogSink log;
  agent::WakeSettings s = Loopback({"127.0.0.1"}, {r.Port()});
  s.passGap = 600s;
  std::stop_source stop;
  auto sending = std::async(std::launch::async, [&] {
    agent::sendWake({"00:1a:2b:3c:4d:5e", "02:00:00:00:00:01"}, s, log.Func(), stop.get_token());
  });
  EXPECT_EQ(r.Take(2, 20s).size(), 2u);  // the first pass
  stop.request_stop();
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(r.Take(1, 300ms).empty());
  EXPECT_EQ(log.Count("encendido remoto: enviados 2 paquetes para 2 tarjeta(s) de red"), 1u);
}

TEST(Wake, OnlyTheFirstEightValidMacsAndNothingForInvalidOnes) {
  Receiver r("127.0.0.1", 0);
  ASSERT_TRUE(r.Ok()) << r.Why();
  std::vector<std::string> macs = {"zz", "00:11:22:33:44:55:66:77", ""};  // invalid: not counted
  for (int i = 1; i <= 10; ++i) macs.push_back("02:00:00:00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  macs.insert(macs.begin() + 5, "0200.0000.00ff");  // valid, the third
  LogSink log;
  agent::sendWake(macs, Loopback({"127.0.0.1"}, {r.Port()}), log.Func(), {});
  const auto got = r.Take(25, 300ms);
  ASSERT_EQ(got.size(), 24u);
  const std::vector<int> lastBytes = {1, 2, 0xFF, 3, 4, 5, 6, 7};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, Expected({2, 0, 0, 0, 0, static_cast<std::uint8_t>(lastBytes[i % 8])})) << i;
  }
  EXPECT_EQ(log.Count("encendido remoto: enviados 24 paquetes para 8 tarjeta(s) de red"), 1u);

  LogSink quiet;
  agent::sendWake({"00:11:22:33:44", "00:11:22:33:44:55:66:77", "nada"}, Loopback({"127.0.0.1"}, {r.Port()}),
                  quiet.Func(), {});
  EXPECT_TRUE(r.Take(1, 300ms).empty());
  EXPECT_EQ(quiet.Count(""), 0u);
}

TEST(Wake, DefaultPortsAreNineThenSeven) {
  // An address of its own in 127/8 keeps these fixed ports clear of other tests.
  Receiver nine("127.77.0.9", 9), seven("127.77.0.9", 7);
  if (!nine.Ok() || !seven.Ok()) GTEST_SKIP() << "cannot bind UDP ports 9 and 7 on 127.77.0.9: " << nine.Why() << seven.Why();
  LogSink log;
  agent::sendWake({"00:1A:2B:3C:4D:5E"}, Loopback({"127.77.0.9"}, {}), log.Func(), {});
  EXPECT_EQ(nine.Take(4, 300ms).size(), 3u);
  EXPECT_EQ(seven.Take(4, 300ms).size(), 3u);
  EXPECT_EQ(log.Count("enviados 6 paquetes para 1 tarjeta(s)"), 1u);
}

// A "wake" from the server reaches the wake service only when wake requests are allowed.
TEST(Wake, ServerRequestSendsThroughTheAgentOnlyWhenAllowed) {
  TempRoot root;
  CentralDouble central;
  ASSERT_TRUE(central.Ok());
  Receiver r("127.0.0.1", 0);
  ASSERT_TRUE(r.Ok()) << r.Why();
  agent::Services services;
  services.wake = agent::wakeService;
  services.checkUpdate = [](agent::Agent& a, const std::string& upd) { a.log("upd " + upd); };
  for (bool allow : {false, true}) {
    LogSink log;
    agent::Config cfg = DoubleConfig(central, root.Path(), "StrovinWakeTest", log.Func());
    cfg.KeyFile = (root.Path() / (allow ? "a.key" : "b.key")).string();
    cfg.AllowWake = allow;
    cfg.WakeTargets = {"127.0.0.1"};
    cfg.WakePorts = {r.Port()};
    auto a = StartAgent(cfg, services);
    ASSERT_TRUE(a);
    auto welcome = central.WaitFor("\"t\":\"welcome\"");
    ASSERT_TRUE(welcome);
    const auto idAt = welcome->find("\"id\":\"");
    ASSERT_NE(idAt, std::string::npos);
    const std::string id = welcome->substr(idAt + 6, welcome->find('"', idAt + 6) - idAt - 6);
    ASSERT_TRUE(central.Command("send " + id + " {\"t\":\"wake\",\"macs\":[\"00:1a:2b:3c:4d:5e\",\"bad\"]}"));
    if (allow) {
      ASSERT_TRUE(log.WaitFor("encendido remoto: enviados 3 paquetes para 1 tarjeta(s) de red"));
      const auto got = r.Take(4, 300ms);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0].bytes, Expected({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    } else {
      // A later message on the same connection shows the wake was read and passed over.
      ASSERT_TRUE(central.Command("send " + id + " {\"t\":\"upd\",\"upd\":\"9.9\"}"));
      ASSERT_TRUE(log.WaitFor("upd 9.9"));
      EXPECT_TRUE(r.Take(1, 1s).empty());
      EXPECT_EQ(log.Count("encendido remoto"), 0u);
    }
  }
}

// Network namespaces made for the test: "s" (the waker, 10.77.0.1/24, also 169.254.9.9/16, and
// a second veth pair left down) and "p" (a peer, 10.77.0.2/24) joined by a veth pair; deleted
// with their devices at the end.
class WakeNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = "hvwol" + std::to_string(::getpid());
    s_ = base + "s";
    p_ = base + "p";
    if (!Sh("ip netns add " + s_)) GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
    made_ = true;
    if (!Sh("ip netns add " + p_) || !Sh("ip -n " + s_ + " link add wa type veth peer name wb netns " + p_) ||
        !Sh("ip -n " + s_ + " addr add 10.77.0.1/24 dev wa") || !Sh("ip -n " + p_ + " addr add 10.77.0.2/24 dev wb") ||
        !Sh("ip -n " + s_ + " link set wa up") || !Sh("ip -n " + p_ + " link set wb up") ||
        !Sh("ip -n " + s_ + " link set lo up") || !Sh("ip -n " + s_ + " route add default dev wa") ||
        // Neither a link-local address nor an interface that is down gives a destination.
        !Sh("ip -n " + s_ + " addr add 169.254.9.9/16 dev wa") ||
        !Sh("ip -n " + s_ + " link add xa type veth peer name xb") ||
        !Sh("ip -n " + s_ + " addr add 10.88.0.1/24 dev xa")) {
      GTEST_SKIP() << "a veth pair between test namespaces cannot be made here";
    }
  }
  void TearDown() override {
    if (!made_) return;
    Sh("ip netns del " + s_);
    Sh("ip netns del " + p_);
  }
  static bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  // Runs body on a thread of its own inside the namespace.
  template <typename F>
  static void InNamespace(const std::string& name, F&& body) {
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << name;
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
      ::close(fd);
      body();
    });
    t.join();
  }

  std::string s_, p_;
  bool made_ = false;
};

TEST_F(WakeNamespaces, DefaultDestinationsAreTheLimitedAndTheSubnetBroadcast) {
  std::unique_ptr<Receiver> nine, seven;
  std::unique_ptr<UdpCapture> capture;
  InNamespace(p_, [&] {
    nine = std::make_unique<Receiver>("0.0.0.0", 9);
    seven = std::make_unique<Receiver>("0.0.0.0", 7);
    capture = std::make_unique<UdpCapture>();
  });
  ASSERT_TRUE(nine->Ok() && seven->Ok()) << nine->Why() << seven->Why();
  ASSERT_TRUE(capture->Ok()) << std::strerror(errno);

  LogSink log;
  std::vector<std::string> dests;
  InNamespace(s_, [&] {
    dests = agent::broadcastAddrs();
    agent::sendWake({"00:1a:2b:3c:4d:5e"}, {}, log.Func(), {});
  });
  EXPECT_EQ(dests, (std::vector<std::string>{"255.255.255.255", "10.77.0.255"}));
  // 2 destinations x 2 ports x 3 passes, all sent.
  EXPECT_EQ(log.Count("encendido remoto: enviados 12 paquetes para 1 tarjeta(s) de red"), 1u);
  // Each pass: every destination, each with port 9 then 7.
  std::vector<std::string> order;
  for (int pass = 0; pass < 3; ++pass) {
    for (const char* d : {"255.255.255.255:9", "255.255.255.255:7", "10.77.0.255:9", "10.77.0.255:7"}) {
      order.push_back(d);
    }
  }
  EXPECT_EQ(capture->Take(13, 1s), order);
  const auto want = Expected({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  for (Receiver* r : {nine.get(), seven.get()}) {
    const auto got = r->Take(7, 300ms);
    ASSERT_EQ(got.size(), 6u) << "port " << r->Port();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes, want);
      EXPECT_EQ(got[i].dst, i % 2 == 0 ? "255.255.255.255" : "10.77.0.255") << i;
    }
  }
}

// The program's agent, run inside the waker's namespace with the server double beside it: a
// "wake" from the server goes out as broadcasts on the namespace's network.
TEST_F(WakeNamespaces, StrovinSendsTheServersWakeRequestsAsBroadcasts) {
  std::unique_ptr<Receiver> nine, seven;
  InNamespace(p_, [&] {
    nine = std::make_unique<Receiver>("0.0.0.0", 9);
    seven = std::make_unique<Receiver>("0.0.0.0", 7);
  });
  ASSERT_TRUE(nine->Ok() && seven->Ok()) << nine->Why() << seven->Why();

  TempRoot root;
  strovin::Logger log(false, false);
  // The whole run stays on one thread in the namespace: the threads and the child started from
  // it stay there, and the double ends with the thread that started it.
  InNamespace(s_, [&] {
    CentralDouble central;
    ASSERT_TRUE(central.Ok());
    strovin::AgentConfig cfg;
    cfg.server = central.Address();
    cfg.fingerprint = central.Pin();
    cfg.keyFile = (root.Path() / "device.key").string();
    cfg.identityFile = (root.Path() / "identity.key").string();
    cfg.knownHostsFile = (root.Path() / "known_hosts.json").string();
    cfg.logger = &log;
    cfg.disableP2P = true;
    cfg.disableUPnP = true;
    cfg.allowWake = true;
    auto made = strovin::NewAgent(cfg);
    ASSERT_TRUE(made) << made.error().Message();
    std::unique_ptr<strovin::AgentRunner> runner = std::move(*made);
    std::thread run([&] { runner->Run(); });
    struct Joiner {
      strovin::AgentRunner& r;
      std::thread& t;
      ~Joiner() {
        r.Stop();
        t.join();
      }
    } joiner{*runner, run};

    auto welcome = central.WaitFor("\"t\":\"welcome\"");
    ASSERT_TRUE(welcome) << log.Collected();
    const std::string id = nlohmann::json::parse(SplitRecv(*welcome).second).value("id", "");
    ASSERT_TRUE(central.Command("send " + id + " {\"t\":\"wake\",\"macs\":[\"00:1a:2b:3c:4d:5e\"]}"));
    const auto want = Expected({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    for (Receiver* r : {nine.get(), seven.get()}) {
      const auto got = r->Take(6, 10s);
      ASSERT_EQ(got.size(), 6u) << "port " << r->Port();
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, want);
        EXPECT_EQ(got[i].dst, i % 2 == 0 ? "255.255.255.255" : "10.77.0.255") << i;
      }
    }
  });
  EXPECT_NE(log.Collected().find("encendido remoto: enviados 12 paquetes para 1 tarjeta(s) de red"), std::string::npos)
      << log.Collected();
}

}  // namespace
