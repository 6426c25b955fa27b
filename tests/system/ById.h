// Two machines' worth of Halvek Remote on one machine, reaching each other by ID: the central
// double, and for each side its own root, home and program folder with the built Strovin registered
// machine-wide and an Orvane on an Xvfb display of its own. The customer serves its display; the
// technician's Orvane is given the customer's ID as a user's hand-over gives it, and its frame is
// read from the technician's display.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/system/Announcement.h"
#include "tests/unit/gateway/agent/agent_test_support.h"
#include "tests/unit/gateway/strovin/strovin_test_support.h"
#include "win/sys/RegKey.h"
#include "win/ui/AutomationClient.h"

namespace byid {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::Millis;
using nlohmann::json;

// The text of a file once it holds `needle` (polled, bounded); the last text read otherwise.
inline std::string WaitInFile(const fs::path& file, const std::string& needle, Millis limit = Millis(30000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string text;
  while ((text = strovintest::ReadFile(file)).find(needle) == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  return text;
}

inline bool FileHas(const fs::path& file, const std::string& needle, Millis limit = Millis(30000)) {
  return WaitInFile(file, needle, limit).find(needle) != std::string::npos;
}

// True when `shown` holds `expected` whole at some offset.
// Rows above skipTop are not compared (the session's toolbar lies over the top of the picture).
inline bool Contains(const peers::RgbImage& shown, const peers::RgbImage& expected, int skipTop = 0) {
  for (int dy = 0; dy + expected.height <= shown.height; ++dy)
    for (int dx = 0; dx + expected.width <= shown.width; ++dx) {
      bool same = true;
      for (int y = skipTop; y < expected.height && same; ++y)
        same = std::memcmp(shown.At(dx, dy + y), expected.At(0, y), std::size_t(expected.width) * 3) == 0;
      if (same) return true;
    }
  return false;
}

// One machine: a tree (root/ home/ bin/) with Strovin in bin/ beside its strovin.json, registered
// under the machine's tree as the installer registers it, and its display.
class Machine {
 public:
  Machine(const agenttest::CentralDouble& central, bool direct, int width, int height)
      : display_(width, height, 24) {
    unsetenv("STROVIN_TEST_TREE");  // a tree of its own, not the one an earlier machine made
    tree_ = std::make_unique<strovintest::TempTree>();
    nlohmann::json cfg = {{"server", central.Address()}, {"fingerprint", central.Pin()}, {"upnp", false},
                          {"require_e2e", true}};
    if (direct) cfg["p2p_listen"] = "127.0.0.1:0";
    else cfg["disable_p2p"] = true;
    strovintest::WriteFile(tree_->Bin() / "strovin.json", cfg.dump());
    std::error_code ec;
    fs::create_hard_link(STROVIN_EXE, Strovin(), ec);
    if (ec) fs::copy_file(STROVIN_EXE, Strovin(), ec);
    Enter();
    win::RegKey gate;
    registered_ = gate.Create(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Gate") == 0 &&
                  gate.SetString("AppPath", Strovin().string()) == 0;
    // "Optimize quality": lossless pictures, so that the viewer's frame can equal the display.
    win::RegKey settings;
    registered_ = registered_ && settings.Create(win::HKEY_CURRENT_USER, "Software\\Orvane") == 0 &&
                  settings.SetDword("RemoteControlQuality", 1) == 0;
  }
  ~Machine() {
    orvane_.reset();
    strovin_.reset();
  }

  bool Registered() const { return registered_; }
  // The test process reaches this machine's registry, pipe and automation sockets while it is set.
  void Enter() const { setenv("HALVEK_ROOT", tree_->Root().c_str(), 1); }
  fs::path Strovin() const { return tree_->Bin() / "Strovin"; }
  fs::path StrovinLog() const { return tree_->Bin() / "strovin.log"; }
  const peers::XvfbServer& Display() const { return display_; }

  // The machine's Strovin, started as its log-on start does, before Orvane.
  bool StartStrovin() {
    strovin_ = std::make_unique<strovintest::StrovinProcess>(*tree_, std::vector<std::string>{"-nosave"});
    return strovin_->StartResult() == 0;
  }
  // The machine's ID, once Strovin's log shows its welcome.
  std::string WaitForId() {
    const std::string marker = "conectado al servidor, ID=";
    const std::string log = WaitInFile(StrovinLog(), marker);
    const auto at = log.find(marker);
    if (at == std::string::npos) return {};
    return log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
  }

  std::vector<std::string> Env() const {
    return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + tree_->Root().string(), "HOME=" + tree_->Home().string(), "XDG_CONFIG_HOME=",
            "DISPLAY=" + display_.display(), "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort()),
            "HALVEK_AUTOMATION=1", "LANGUAGE=", "LC_ALL=", "LANG=C"};
  }
  // Orvane as the user starts it; its announcement gives the port and session password.
  std::optional<systemtest::Served> StartOrvane() {
    orvane_ = std::make_unique<peers::Process>(std::vector<std::string>{HALVEK_ORVANE}, Env());
    return systemtest::ReadAnnouncement(*orvane_);
  }
  peers::Process& Orvane() { return *orvane_; }
  // A second start with a partner: it hands the text to the running Orvane and ends.
  std::optional<int> HandOver(const std::vector<std::string>& args) {
    std::vector<std::string> argv{HALVEK_ORVANE};
    argv.insert(argv.end(), args.begin(), args.end());
    peers::Process second(argv, Env());
    return second.Wait(Millis(30000));
  }

  // The running Orvane's automation socket.
  win::AutomationClient* Automation() {
    Enter();
    for (int i = 0; i < 200 && !automation_; ++i) {
      std::string error;
      automation_ = win::AutomationClient::Connect(static_cast<win::DWORD>(orvane_->pid()), &error);
      if (!automation_) std::this_thread::sleep_for(50ms);
    }
    return automation_.get();
  }
  // The first message box waiting for an answer (bounded); null json when none came.
  json WaitForBox(Millis limit = Millis(90000)) {
    win::AutomationClient* client = Automation();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (client != nullptr && std::chrono::steady_clock::now() < until) {
      const json reply = client->Request({{"op", "boxes"}});
      if (reply.value("ok", false) && !reply["boxes"].empty()) return reply["boxes"][0];
      std::this_thread::sleep_for(100ms);
    }
    return json();
  }
  bool AnswerBox(const json& box) {
    win::AutomationClient* client = Automation();
    return client != nullptr && client->Request({{"op", "answer"}, {"box", box["box"]}, {"answer", 1}}).value("ok", false);
  }
  // Boxes still waiting now.
  std::size_t WaitingBoxes() {
    win::AutomationClient* client = Automation();
    const json reply = client != nullptr ? client->Request({{"op", "boxes"}}) : json::object();
    return reply.value("ok", false) ? reply["boxes"].size() : 0;
  }

  // Types the password into the viewer's password dialog once it is up and presses OK (bounded).
  bool EnterPassword(const std::string& password, Millis limit = Millis(60000)) {
    constexpr int kPasswordEdit = 1015, kOk = 1;
    win::AutomationClient* client = Automation();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (client != nullptr && std::chrono::steady_clock::now() < until) {
      const json windows = client->Request({{"op", "windows"}});
      for (const json& w : windows.value("windows", json::array())) {
        if (!w.value("visible", false)) continue;  // shown once its set-up ran
        const json controls = client->Request({{"op", "controls"}, {"hwnd", w["hwnd"]}});
        for (const json& c : controls.value("controls", json::array())) {
          if (c.value("id", 0) != kPasswordEdit) continue;
          return client->Request({{"op", "set_text"}, {"hwnd", w["hwnd"]}, {"id", kPasswordEdit}, {"text", password}})
                     .value("ok", false) &&
                 client->Request({{"op", "click"}, {"hwnd", w["hwnd"]}, {"id", kOk}}).value("ok", false);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The partners Strovin has pinned (its known-hosts file, wherever its data lives).
  std::string KnownHosts() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree_->Root().parent_path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "known_hosts.json") return strovintest::ReadFile(it->path());
    }
    return {};
  }
  fs::path KnownHostsPath() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree_->Root().parent_path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "known_hosts.json") return it->path();
    }
    return {};
  }

 private:
  peers::XvfbServer display_;
  std::unique_ptr<strovintest::TempTree> tree_;
  bool registered_ = false;
  std::unique_ptr<strovintest::StrovinProcess> strovin_;
  std::unique_ptr<peers::Process> orvane_;
  std::unique_ptr<win::AutomationClient> automation_;
};

// The double and the two machines, each with Strovin and Orvane running; the customer's display
// painted and served, its ID known.
class TwoMachines : public ::testing::Test {
 protected:
  static constexpr int kServedWidth = 320, kServedHeight = 240;

  virtual bool Direct() const { return false; }

  void SetUp() override {
    if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/deps installs it)";
    central_ = std::make_unique<agenttest::CentralDouble>();
    ASSERT_TRUE(central_->Ok());
    customer_ = std::make_unique<Machine>(*central_, Direct(), kServedWidth, kServedHeight);
    technician_ = std::make_unique<Machine>(*central_, Direct(), 800, 600);
    ASSERT_TRUE(customer_->Registered() && technician_->Registered());
    ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, customer_->Display().Env()).exitCode, 0);
    for (Machine* m : {customer_.get(), technician_.get()}) {
      ASSERT_TRUE(m->StartStrovin());
      ASSERT_FALSE(m->WaitForId().empty()) << strovintest::ReadFile(m->StrovinLog());
    }
    customerId_ = customer_->WaitForId();
    served_ = customer_->StartOrvane();
    ASSERT_TRUE(served_) << customer_->Orvane().Output(peers::Stream::kErr);
    // Its standby channel gave Strovin the port: the customer is available for sessions.
    ASSERT_TRUE(central_->WaitFor("\"t\":\"avail\",\"on\":true", 30s))
        << customer_->Orvane().Output(peers::Stream::kErr);
    ASSERT_TRUE(technician_->StartOrvane()) << technician_->Orvane().Output(peers::Stream::kErr);
  }

  // The technician connects by the customer's ID: the session password given with it, or typed
  // into the password dialog.
  // The customer's ID handed to the technician's running Orvane, as a second start gives it (the main
  // window's partner field and Connect); the password goes into the viewer's password dialog.
  void ConnectById(const std::string& password) {
    ASSERT_NO_FATAL_FAILURE(HandOverId());
    ASSERT_TRUE(technician_->EnterPassword(password)) << technician_->Orvane().Output(peers::Stream::kErr);
  }
  void HandOverId() { ASSERT_EQ(technician_->HandOver({customerId_}), 0); }

  // Whether the technician's display shows the customer's display whole (bounded). The served
  // display is read each time: the served side puts its own windows up when a session starts.
  // The remote-control session's toolbar (with its handle) covers the picture's top rows.
  static constexpr int kToolbarRows = 46;
  bool ViewerShowsTheServedDisplay(Millis limit = Millis(60000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const peers::RgbImage served = peers::GrabDisplay(customer_->Display().display());
      if (Contains(peers::GrabDisplay(technician_->Display().display()), served, kToolbarRows)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::unique_ptr<agenttest::CentralDouble> central_;
  std::unique_ptr<Machine> customer_, technician_;
  std::string customerId_;
  std::optional<systemtest::Served> served_;
};

}  // namespace byid
