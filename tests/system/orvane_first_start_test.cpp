// The first start as the README gives it: scripts/setup makes a fresh build tree's program folder
// (Orvane with Strovin beside it), and Orvane started from there shows in its main window, under
// openbox on Xvfb, the machine's addresses or its ID and the session password, with no box.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/CentralDouble.h"
#include "tests/system/Announcement.h"
#include "win/sys/ProcessList.h"
#include "win/ui/AutomationClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using peers::Millis;

constexpr int kIdField = 1168, kPasswordField = 1169, kStatusLine = 1114;

struct MainFields {
  std::string id, password, status;
};

class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peers::FindProgram("openbox").empty()) GTEST_SKIP() << "openbox is missing (scripts/deps installs it)";
    build_ = fs::path(dir_.File("build"));
    // A fresh build tree: the three programs where the build puts them, nothing else.
    for (const auto& [from, to] : {std::pair{HALVEK_ORVANE, "shell/Orvane"},
                                   std::pair{STROVIN_EXE, "gateway/cmd/strovin/Strovin"},
                                   std::pair{HALVEK_REG, "win/sys/halvek-reg"}}) {
      fs::create_directories((build_ / to).parent_path());
      std::error_code ec;
      fs::create_hard_link(from, build_ / to, ec);
      if (ec) fs::copy_file(from, build_ / to);
    }
    fs::create_directories(dir_.File("home"));
    xvfb_ = std::make_unique<peers::XvfbServer>(1024, 768, 24);
    manager_ = std::make_unique<peers::Process>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb_->Env());
    setenv("HALVEK_ROOT", dir_.File("root").c_str(), 1);  // this test reaches the program's sockets
  }
  void TearDown() override {
    if (orvane_) orvane_->Stop();
    orvane_.reset();
    // A Strovin the program started and left (it ends with the program when it answers).
    for (int i = 0; i < 200 && !Strovins().empty(); ++i) std::this_thread::sleep_for(50ms);
    for (const win::ProcessEntry& e : Strovins()) kill(static_cast<pid_t>(e.pid), SIGKILL);
    manager_.reset();
    unsetenv("HALVEK_ROOT");
  }

  std::vector<std::string> Env() const {
    return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir_.File("root"), "HOME=" + dir_.File("home"),
            "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "DISPLAY=" + xvfb_->display(),
            "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort()), "HALVEK_AUTOMATION=1",
            "HALVEK_SERVER=", "HALVEK_FINGERPRINT=", "LANGUAGE=", "LC_ALL=", "LANG=C"};
  }
  fs::path Program() const { return build_ / "program"; }
  std::vector<win::ProcessEntry> Strovins() const {
    auto found = win::FindProcessesByImageName("Strovin");
    std::erase_if(found, [&](const win::ProcessEntry& e) { return e.imagePath != (Program() / "Strovin").string(); });
    return found;
  }

  // scripts/setup as scripts/run calls it; its standard error says whether the gateway is on.
  peers::RunResult RunSetup() {
    return peers::Run({"sh", std::string(HALVEK_SOURCE_DIR) + "/scripts/setup", build_.string()}, Env(), Millis(30000));
  }
  peers::RunResult Reg(std::vector<std::string> words) {
    words.insert(words.begin(), (build_ / "win/sys/halvek-reg").string());
    return peers::Run(words, Env(), Millis(30000));
  }
  void WriteStrovinJson(const json& cfg) {
    fs::create_directories(Program());
    std::FILE* f = std::fopen((Program() / "strovin.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(cfg.dump().c_str(), f);
    std::fclose(f);
  }
  std::optional<systemtest::Served> StartOrvane() {
    orvane_ = std::make_unique<peers::Process>(std::vector<std::string>{(Program() / "Orvane").string()}, Env());
    return systemtest::ReadAnnouncement(*orvane_);
  }
  win::AutomationClient* Automation() {
    for (int i = 0; i < 200 && !automation_; ++i) {
      std::string error;
      automation_ = win::AutomationClient::Connect(static_cast<win::DWORD>(orvane_->pid()), &error);
      if (!automation_) std::this_thread::sleep_for(50ms);
    }
    return automation_.get();
  }
  // The main window's ID and password fields once `done` holds for them (bounded); the last read.
  template <class Done>
  MainFields WaitForFields(Done done, Millis limit = Millis(60000)) {
    MainFields fields;
    win::AutomationClient* client = Automation();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (client != nullptr && std::chrono::steady_clock::now() < until) {
      for (const json& w : client->Request({{"op", "windows"}}).value("windows", json::array())) {
        for (const json& c : client->Request({{"op", "controls"}, {"hwnd", w["hwnd"]}}).value("controls", json::array())) {
          if (c.value("id", 0) == kIdField) fields.id = c.value("text", "");
          if (c.value("id", 0) == kPasswordField) fields.password = c.value("text", "");
          if (c.value("id", 0) == kStatusLine) fields.status = c.value("text", "");
        }
      }
      if (done(fields)) return fields;
      std::this_thread::sleep_for(200ms);
    }
    return fields;
  }
  json Boxes() {
    win::AutomationClient* client = Automation();
    return client != nullptr ? client->Request({{"op", "boxes"}}).value("boxes", json::array()) : json::array();
  }

  peers::TempDir dir_;
  fs::path build_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
  std::unique_ptr<peers::Process> manager_, orvane_;
  std::unique_ptr<win::AutomationClient> automation_;
};

TEST_F(FirstStart, WithoutACentralServerTheMainWindowShowsTheAddressesAndThePassword) {
  const peers::RunResult setup = RunSetup();
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  EXPECT_NE(setup.err.find("gateway: off"), std::string::npos) << setup.err;
  EXPECT_TRUE(fs::exists(Program() / "Orvane") && fs::exists(Program() / "Strovin"));
  const std::optional<systemtest::Served> served = StartOrvane();
  ASSERT_TRUE(served.has_value());
  const MainFields fields = WaitForFields([&](const MainFields& f) { return f.password == served->password; });
  EXPECT_EQ(fields.password, served->password);
  // It listens on loopback only (the settings' default): that is where it can be reached.
  EXPECT_EQ(fields.id, "127.0.0.1");
  EXPECT_TRUE(Boxes().empty()) << Boxes().dump();
  EXPECT_TRUE(Strovins().empty()) << "the gateway is off: no Strovin is started";
}

TEST_F(FirstStart, WithACentralServerInStrovinJsonTheMainWindowShowsTheIdAndThePassword) {
  halvektest::CentralDouble central;
  WriteStrovinJson({{"server", central.Address()}, {"fingerprint", central.Pin()}, {"upnp", false},
                    {"disable_p2p", true}});
  const peers::RunResult setup = RunSetup();
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  EXPECT_NE(setup.err.find("gateway: on"), std::string::npos) << setup.err;
  const std::optional<systemtest::Served> served = StartOrvane();
  ASSERT_TRUE(served.has_value());
  const std::regex grouped("[0-9]{1,3}( [0-9]{3})+");
  const MainFields fields = WaitForFields([&](const MainFields& f) {
    return std::regex_match(f.id, grouped) && f.password == served->password;
  });
  EXPECT_TRUE(std::regex_match(fields.id, grouped)) << fields.id;
  EXPECT_EQ(fields.password, served->password);
  EXPECT_TRUE(Boxes().empty()) << Boxes().dump();
  EXPECT_EQ(Strovins().size(), 1u);
}

// Each start of scripts/run sets the machine up again: the gateway setting follows the central server
// while it is the one the set-up wrote, and a value the person chose since is kept.
TEST_F(FirstStart, SetupAgainKeepsTheGatewaySettingThePersonChose) {
  const auto stored = [&] { return Reg({"get", "HKCU", "Software\\Orvane", "UseGate"}).out; };
  ASSERT_EQ(RunSetup().exitCode, 0);
  EXPECT_EQ(stored(), "0\n");
  // A central server given later switches it on (nobody has chosen yet).
  WriteStrovinJson({{"server", "127.0.0.1:1"}, {"fingerprint", std::string(64, 'a')}});
  peers::RunResult setup = RunSetup();
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  EXPECT_NE(setup.err.find("gateway: on"), std::string::npos) << setup.err;
  EXPECT_EQ(stored(), "1\n");
  // The person switches it off in Options: the next setups keep that.
  ASSERT_EQ(Reg({"set-dword", "HKCU", "Software\\Orvane", "UseGate", "0"}).exitCode, 0);
  for (int i = 0; i < 2; ++i) {
    setup = RunSetup();
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    EXPECT_NE(setup.err.find("gateway: off"), std::string::npos) << setup.err;
    EXPECT_EQ(stored(), "0\n");
  }
}

// A Strovin that cannot run as it is set up (its strovin.json is no JSON) says why in its own box on
// the display, and the main window says it too, beside "Strovin not running".
TEST_F(FirstStart, AGatewayThatCannotStartGivesItsReasonInTheMainWindow) {
  fs::create_directories(Program());
  {
    std::FILE* f = std::fopen((Program() / "strovin.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{\"server\": ", f);
    std::fclose(f);
  }
  const peers::RunResult setup = RunSetup();
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  EXPECT_NE(setup.err.find("gateway: on"), std::string::npos) << setup.err;
  const std::optional<systemtest::Served> served = StartOrvane();
  ASSERT_TRUE(served.has_value());
  const MainFields fields = WaitForFields([](const MainFields& f) { return !f.status.empty(); });
  EXPECT_EQ(fields.id, "Strovin not running");
  EXPECT_EQ(fields.status.rfind("Strovin: strovin.json", 0), 0u) << fields.status;
}

}  // namespace
