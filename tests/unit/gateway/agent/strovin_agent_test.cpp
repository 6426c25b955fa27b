// The built program runs the real agent: the settings errors of strovin.json are fatal with the
// agent's texts, and with a server configured it connects to the double and stops on quit; the
// version that the install mode records reaches the server in "hello".
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gateway/cmd/strovin/Updates.h"
#include "gateway/internal/actualiza/version.h"
#include "tests/unit/gateway/agent/agent_test_support.h"
#include "tests/unit/gateway/strovin/strovin_test_support.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Messages.h"

namespace {

using namespace strovintest;
using agenttest::CentralDouble;
using agenttest::SplitRecv;

// Polls by rereading the whole file every 20 ms until the text appears or the limit passes. It
// returns the last content read in both cases, so a caller must search the result again to tell
// success from a time-out.
std::string WaitInFile(const fs::path& file, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string now;
  while ((now = ReadFile(file)).find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return now;
}

TEST(StrovinAgent, SettingsErrorsAreFatal) {
  // The cases follow the order of the checks: with no file the missing server address is reported,
  // and with an address but no fingerprint the start gets one step further and fails on the
  // fingerprint.
  struct Case {
    const char* json;  // nullptr: no strovin.json
    const char* text;
  } cases[] = {
      {nullptr, "configuración: falta la dirección del servidor\n\nRevise strovin.json junto a Strovin"},
      {"{\"server\": \"127.0.0.1:1\"}",
       "configuración: huella del servidor inválida: se esperan 64 caracteres hex (SHA-256)\n\nRevise strovin.json junto a Strovin"},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps the log of one run out of the searches of the next.
    TempTree tree;
    if (c.json == nullptr) {
      fs::remove(tree.Bin() / "strovin.json");
    } else {
      WriteFile(tree.Bin() / "strovin.json", c.json);
    }
    StrovinProcess p(tree, {"-nosave"});
    Ended e = p.Wait();
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 1u);
    // Read only after the process has ended, so the log is complete and the absence of a line
    // means something.
    const std::string log = ReadFile(tree.Bin() / "strovin.log");
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    EXPECT_EQ(log.find("escuchando"), std::string::npos);
  }
}

TEST(StrovinAgent, ConnectsToTheConfiguredServerAndStopsOnQuit) {
  CentralDouble central;
  ASSERT_TRUE(central.Ok());
  TempTree tree;
  WriteFile(tree.Bin() / "strovin.json", "{\"server\": \"" + central.Address() + "\", \"fingerprint\": \"" +
                                             central.Pin() + "\", \"disable_p2p\": true, \"upnp\": false, " +
                                             "\"cuenta\": \"cuenta-9\"}");
  StrovinProcess p(tree, {"-nosave"});
  ASSERT_EQ(p.StartResult(), 0u);
  auto hello = central.WaitFor("\"t\":\"hello\"");
  ASSERT_TRUE(hello);
  // conn is the double's label for this connection; the inventory and the close further down are
  // matched against it, which ties them to the connection that said hello.
  const auto [conn, text] = SplitRecv(*hello);
  const nlohmann::json h = nlohmann::json::parse(text);
  // A missing member yields the default given here, which differs from the expected value, so
  // absence fails the check too.
  EXPECT_EQ(h.value("acct", ""), "cuenta-9");
  EXPECT_EQ(h.value("ver", ""), "0.4.0");
  EXPECT_EQ(h.value("wol", 0), 1);
  auto welcome = central.WaitFor("\"t\":\"welcome\"");
  ASSERT_TRUE(welcome);
  const std::string id = nlohmann::json::parse(SplitRecv(*welcome).second).value("id", "");
  // This machine's inventory follows at once.
  auto inv = central.WaitFor("recv " + conn + " {\"t\":\"inv\"");
  ASSERT_TRUE(inv);
  // Zero-filled and offered one byte short, so the name stays terminated even if it is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(nlohmann::json::parse(SplitRecv(*inv).second)["inv"].value("host", ""), host);
  const fs::path log = tree.Bin() / "strovin.log";
  // The double can report the welcome before the program has logged it, hence the polling instead
  // of a single read.
  EXPECT_NE(WaitInFile(log, "conectado al servidor, ID=" + id).find("conectado al servidor, ID=" + id), std::string::npos);
  // Portable mode: the device key sits beside the program.
  EXPECT_EQ(ReadFile(tree.Bin() / "device.key").size(), 64u);

  win::HWND hwnd = WaitForControlWindow(p);
  ASSERT_NE(hwnd, nullptr);
  // Posting only queues the command; the exit it causes is awaited below.
  EXPECT_TRUE(win::PostMessage(hwnd, win::WM_COMMAND, 4030, 0));
  Ended e = p.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0u) << e.err;
  EXPECT_TRUE(central.WaitFor("close " + conn));
}

// The installer's run of -install records Orvane's version; a gateway with updates configured then
// tells the server what is installed, and -uninstall takes the record away again.
TEST(StrovinAgent, InstallModeRecordsTheVersionThatHelloCarries) {
  CentralDouble central;
  ASSERT_TRUE(central.Ok());
  // One tree serves all the runs below, so what -install records is still there for the next
  // process.
  TempTree tree;
  WriteFile(tree.Bin() / "strovin.json", "{\"server\": \"" + central.Address() + "\", \"fingerprint\": \"" +
                                             central.Pin() + "\", \"disable_p2p\": true, \"upnp\": false, " +
                                             "\"update_key\": \"" + std::string(43, 'A') + "=\"}");
  ASSERT_TRUE(actualiza::VersionValida(strovin::kProductVersion));
  // Runs the program once up to its hello, quits it through its window and returns "inst", or
  // "none" when the member is absent. The checks are EXPECT because ASSERT returns void, which a
  // lambda returning a string cannot do.
  const auto helloInst = [&] {
    StrovinProcess p(tree, {});
    EXPECT_EQ(p.StartResult(), 0u);
    const auto hello = central.WaitFor("\"t\":\"hello\"");
    EXPECT_TRUE(hello);
    if (!hello) return std::string("no hello");
    const nlohmann::json h = nlohmann::json::parse(SplitRecv(*hello).second);
    win::HWND hwnd = WaitForControlWindow(p);
    EXPECT_NE(hwnd, nullptr);
    if (hwnd != nullptr) win::PostMessage(hwnd, win::WM_COMMAND, 4030, 0);
    // Waiting for the end keeps consecutive runs from overlapping on the same tree.
    const Ended e = p.Wait();
    EXPECT_TRUE(e.ended && e.code == 0u) << e.err;
    return h.contains("inst") ? h["inst"].get<std::string>() : std::string("none");
  };
  // Returns once the process has exited with code 0, so its change is in place before the next
  // hello is examined.
  const auto runMode = [&](std::vector<std::string> args) {
    StrovinProcess p(tree, std::move(args));
    const Ended e = p.Wait();
    EXPECT_TRUE(e.ended && e.code == 0u) << e.err;
  };

  // The baseline: without it, a version seen after -install could have been there from the start.
  EXPECT_EQ(helloInst(), "none");
  runMode({"-install", "-quiet"});
  EXPECT_EQ(helloInst(), strovin::kProductVersion);
  runMode({"-uninstall"});
  EXPECT_EQ(helloInst(), "none");
}

}  // namespace
