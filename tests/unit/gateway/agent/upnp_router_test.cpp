// Router mapping against a real router: miniupnpd in network namespaces that the test makes
// (lan, router and wan joined by veth pairs; the router's WAN address is public). The agent in lan
// maps its direct port, a viewer in wan reaches it through the router, the mapping is renewed on
// the agent's clock and removed when the agent stops. All traffic stays inside the namespaces.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include "tests/unit/gateway/agent/agent_test_support.h"

namespace {

using namespace agenttest;
using wiretest::ChildProcess;
using wiretest::RunCommand;

const std::string kSID = "0123456789abcdef0123456789abcdef";
const std::string kRouterLan = "192.168.77.1", kLanHost = "192.168.77.2";
const std::string kRouterWan = "100.128.0.1", kWanHost = "100.128.0.2";  // public to the gateway

class RouterNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string p = "hv" + std::to_string(getpid());
    lan_ = p + "-lan";
    rtr_ = p + "-rtr";
    wan_ = p + "-wan";
    ifLan_ = p + "l";
    ifRtrLan_ = p + "rl";
    ifWan_ = p + "w";
    ifRtrWan_ = p + "rw";
    if (access("/usr/sbin/miniupnpd", X_OK) != 0)
      GTEST_SKIP() << "miniupnpd is not installed (scripts/deps installs it)";
    RemoveStale();
    const auto made = RunCommand({"ip", "netns", "add", lan_}, 10s);
    if (made.status != 0) GTEST_SKIP() << "network namespaces cannot be made here: " << made.output;
    made_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", rtr_},
        {"ip", "netns", "add", wan_},
        {"ip", "link", "add", ifLan_, "netns", lan_, "type", "veth", "peer", "name", ifRtrLan_, "netns", rtr_},
        {"ip", "link", "add", ifWan_, "netns", wan_, "type", "veth", "peer", "name", ifRtrWan_, "netns", rtr_},
        {"ip", "-n", lan_, "addr", "add", kLanHost + "/24", "dev", ifLan_},
        {"ip", "-n", rtr_, "addr", "add", kRouterLan + "/24", "dev", ifRtrLan_},
        {"ip", "-n", rtr_, "addr", "add", kRouterWan + "/24", "dev", ifRtrWan_},
        {"ip", "-n", wan_, "addr", "add", kWanHost + "/24", "dev", ifWan_},
        {"ip", "-n", lan_, "link", "set", "lo", "up"},
        {"ip", "-n", lan_, "link", "set", ifLan_, "up"},
        {"ip", "-n", rtr_, "link", "set", "lo", "up"},
        {"ip", "-n", rtr_, "link", "set", ifRtrLan_, "up"},
        {"ip", "-n", rtr_, "link", "set", ifRtrWan_, "up"},
        {"ip", "-n", wan_, "link", "set", "lo", "up"},
        {"ip", "-n", wan_, "link", "set", ifWan_, "up"},
        {"ip", "-n", lan_, "route", "add", "default", "via", kRouterLan},
        {"ip", "netns", "exec", rtr_, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    };
    for (const auto& s : steps) {
      const auto r = RunCommand(s, 10s);
      ASSERT_EQ(r.status, 0) << s[0] << " " << s[1] << " " << s[2] << " " << s[3] << ": " << r.output;
    }

    // The chains miniupnpd fills, hooked into forwarding and NAT.
    const fs::path nft = temp_.Path() / "router.nft";
    std::ofstream(nft)
        << "table inet filter {\n"
           "  chain miniupnpd {\n  }\n  chain prerouting_miniupnpd {\n  }\n"
           "  chain postrouting_miniupnpd {\n  }\n"
           "  chain forward {\n    type filter hook forward priority 0; policy accept;\n    jump miniupnpd\n  }\n"
           "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
           "    jump prerouting_miniupnpd\n  }\n"
           "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
           "    jump postrouting_miniupnpd\n  }\n}\n";
    const auto r = RunCommand({"ip", "netns", "exec", rtr_, "nft", "-f", nft.string()}, 10s);
    ASSERT_EQ(r.status, 0) << "nft: " << r.output;

    const fs::path conf = temp_.Path() / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=" << ifRtrWan_ << "\nlistening_ip=" << ifRtrLan_
                        << "\nhttp_port=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=no\n"
                           "uuid=3a1c7c5e-6f5d-4c1e-9f0e-0123456789ab\n"
                           "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
                           "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                           "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    router_ = ChildProcess::Start({"ip", "netns", "exec", rtr_, "/usr/sbin/miniupnpd", "-f", conf.string(), "-d", "-P",
                                   (temp_.Path() / "miniupnpd.pid").string()});
    ASSERT_TRUE(router_);
    ASSERT_TRUE(router_->WaitForLine("HTTP listening on port", 20s)) << "miniupnpd did not start";
  }

  void TearDown() override {
    lanPeer_.reset();  // SIGTERM, then SIGKILL, each bounded
    router_.reset();
    if (made_) TearDownNamespaces();
  }

  // Namespaces of earlier runs whose process is gone (one that was killed before its tear-down).
  static void RemoveStale() {
    std::istringstream list(RunCommand({"ip", "netns", "list"}, 10s).output);
    std::string line;
    while (std::getline(list, line)) {
      const std::string name = line.substr(0, line.find(' '));
      std::size_t digits = 2;
      while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
      const std::string suffix = name.substr(std::min(digits, name.size()));
      if (name.rfind("hv", 0) != 0 || digits == 2 || (suffix != "-lan" && suffix != "-rtr" && suffix != "-wan"))
        continue;
      if (kill(std::stoi(name.substr(2, digits - 2)), 0) != 0 && errno == ESRCH) {
        RunCommand({"ip", "netns", "del", name}, 10s);
      }
    }
  }

  void TearDownNamespaces() {
    for (const std::string& ns : {lan_, rtr_, wan_})
      RunCommand({"ip", "netns", "del", ns}, 10s);  // the veths go with them
  }

  // The router's forwarding rules for the lan host's port, as nft lists them.
  std::string RouterRules() {
    return RunCommand({"ip", "netns", "exec", rtr_, "nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"},
                      10s)
        .output;
  }
  bool Say(const std::string& cmd, const std::string& answer) {
    return lanPeer_->WriteStdin(cmd + "\n") && lanPeer_->WaitForLine(answer, 30s).has_value();
  }

  TempRoot temp_;
  std::string lan_, rtr_, wan_, ifLan_, ifRtrLan_, ifWan_, ifRtrWan_;
  bool made_ = false;
  std::unique_ptr<ChildProcess> router_, lanPeer_;
};

TEST_F(RouterNamespaces, MapsTheDirectPortRenewsAndRemovesIt) {
  lanPeer_ = ChildProcess::Start(
      {"ip", "netns", "exec", lan_, UPNP_NETNS_PEER, "lan", temp_.Path().string(), "0.0.0.0:5940", kSID});
  ASSERT_TRUE(lanPeer_);
  const std::string cand = kRouterWan + ":5940";
  auto mapped = lanPeer_->WaitForLine("abierto en el router", 30s);
  ASSERT_TRUE(mapped) << "no mapping";
  ASSERT_TRUE(router_->WaitForLine("redirecting port 5940 to " + kLanHost + ":5940 protocol TCP", 20s));
  EXPECT_NE(mapped->find("puerto 5940 abierto en el router (" + cand + ")"), std::string::npos) << *mapped;
  const std::string rules = RouterRules();
  EXPECT_NE(rules.find(kLanHost), std::string::npos) << rules;
  EXPECT_NE(rules.find("5940"), std::string::npos) << rules;

  // A viewer on the WAN side reaches the lan host through the router's public address.
  const auto viewer = RunCommand({"ip", "netns", "exec", wan_, UPNP_NETNS_PEER, "wan", cand, kSID}, 30s);
  EXPECT_EQ(viewer.status, 0) << viewer.output;
  EXPECT_NE(viewer.output.find("answered"), std::string::npos) << viewer.output;
  auto from = lanPeer_->WaitForLine("direct from ", 20s);
  ASSERT_TRUE(from);
  EXPECT_NE(from->find(kWanHost), std::string::npos) << *from;

  // Renewed after 25 minutes on the agent's clock, on which the control loop's back-off and the
  // mapping task wait.
  ASSERT_TRUE(Say("waiters 2", "waiting"));
  ASSERT_TRUE(Say("advance 1500000", "advanced"));
  EXPECT_TRUE(router_->WaitForLine("updating existing port mapping 5940 TCP", 20s)) << "no renewal";
  EXPECT_FALSE(lanPeer_->WaitForLine("no se pudo renovar", 1s));

  // Removed when the agent stops.
  ASSERT_TRUE(Say("stop", "stopped"));
  EXPECT_TRUE(router_->WaitForLine("DeletePortMapping: external port: 5940, protocol: TCP", 20s)) << "no removal";
  const std::string after = RouterRules();
  EXPECT_EQ(after.find("5940"), std::string::npos) << after;
}

}  // namespace
