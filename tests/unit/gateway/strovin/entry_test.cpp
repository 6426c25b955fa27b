// The entry in this process with hooks in place of the agent and the machine identity: the settings
// it hands over, the stop after the loop, and the fatal ends (as death tests, since they end the process).
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/cmd/strovin/ControlWindow.h"
#include "gateway/cmd/strovin/Entry.h"
#include "gateway/cmd/strovin/Logger.h"
#include "strovin_test_support.h"
#include "win/ui/MessageQueue.h"

namespace {

using namespace strovintest;

// Quits through the control window as soon as it exists, then waits for Stop.
class QuittingAgent : public strovin::AgentRunner {
 public:
  explicit QuittingAgent(std::atomic<int>* stops = nullptr) : stops_(stops) {}
  // Looks for the window for about 20 s (2000 tries, 10 ms apart), since the loop may not have
  // made it yet. The wait for Stop is bounded as well, so a Stop that does not come delays the
  // test by 30 s but cannot hang it here.
  wire::Error Run() override {
    for (int i = 0; i < 2000; ++i) {
      if (win::HWND h = win::FindWindow("StrovinControl", nullptr)) {
        win::PostMessage(h, win::WM_COMMAND, 4030, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::unique_lock<std::mutex> lock(m_);
    // The flag, not the wake-up, ends the wait, so a Stop that came before this line is not
    // missed.
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopped_; });
    return {};
  }
  void Stop() override {
    std::lock_guard<std::mutex> guard(m_);
    if (stops_ != nullptr) ++*stops_;
    stopped_ = true;
    cv_.notify_all();
  }
  std::string Status() override { return ""; }

 private:
  std::atomic<int>* stops_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Points HOME at the temporary tree and clears XDG_CONFIG_HOME, which would win over HOME, so the
// data folder is .config/Strovin inside the tree.
class Entry : public testing::Test {
 protected:
  void SetUp() override {
    // The child of a death test then starts the program anew and runs the test in it, rather than
    // going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* home = std::getenv("HOME");
    savedHome_ = home ? home : "";
    setenv("HOME", tree_.Home().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { setenv("HOME", savedHome_.c_str(), 1); }
  TempTree tree_;
  std::string savedHome_;
};

TEST_F(Entry, HandsTheSettingsToTheAgentAndStopsItAfterTheLoop) {
  strovin::AgentConfig seen;
  std::atomic<int> stops{0};
  strovin::EntryHooks hooks;
  // Starts as the opposite of what is expected, so the check below also proves that the hook was
  // called.
  bool askedToWrite = true;
  hooks.runsAsLocalSystem = [] { return false; };
  hooks.ensureMachineID = [&](strovin::Logger&, bool mayWrite) {
    askedToWrite = mayWrite;
    return (tree_.Root() / "ProgramData" / "Orvane" / "Gate").string();
  };
  hooks.newAgent = [&](const strovin::AgentConfig& cfg) -> wire::Result<std::unique_ptr<strovin::AgentRunner>> {
    seen = cfg;
    return std::unique_ptr<strovin::AgentRunner>(std::make_unique<QuittingAgent>(&stops));
  };
  std::vector<std::string> boxes;
  hooks.show = [&](const std::string&, const std::string& text) { boxes.push_back(text); };
  // Returns once the agent's command has ended the window's loop; a count of exactly one shows
  // that Stop was called and not repeated.
  EXPECT_EQ(strovin::StrovinMain({"-server", "127.0.0.1:1", "-fingerprint=ab"}, hooks), 0);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_FALSE(askedToWrite);
  EXPECT_EQ(seen.server, "127.0.0.1:1");
  EXPECT_EQ(seen.fingerprint, "ab");
  EXPECT_EQ(seen.keyFile, (tree_.Root() / "ProgramData" / "Orvane" / "Gate" / "device.key").string());
  EXPECT_EQ(seen.knownHostsFile, (tree_.Home() / ".config" / "Strovin" / "known_hosts.json").string());
  EXPECT_TRUE(seen.requireE2E);
  EXPECT_TRUE(seen.allowWake);
  ASSERT_TRUE(seen.warn);
  // Called after the run, the warning still reaches the show hook; the comparison with a single
  // text also shows that the run itself opened no box.
  seen.warn("aviso de prueba");
  EXPECT_EQ(boxes, std::vector<std::string>{"aviso de prueba"});
}

// An empty string from the machine hook means there is no such folder: the key then goes to the
// account's data folder, and the log names that folder. Running as the system account makes
// mayWrite true, against false in the test above.
TEST_F(Entry, WithoutMachineFolderTheAccountFolderIsUsedAndSaidSo) {
  strovin::EntryHooks hooks;
  strovin::AgentConfig seen;
  hooks.newAgent = [&](const strovin::AgentConfig& cfg) -> wire::Result<std::unique_ptr<strovin::AgentRunner>> {
    seen = cfg;
    return std::unique_ptr<strovin::AgentRunner>(std::make_unique<QuittingAgent>());
  };
  hooks.runsAsLocalSystem = [] { return true; };
  bool askedToWrite = false;
  hooks.ensureMachineID = [&](strovin::Logger&, bool mayWrite) {
    askedToWrite = mayWrite;
    return std::string();
  };
  EXPECT_EQ(strovin::StrovinMain({}, hooks), 0);
  EXPECT_TRUE(askedToWrite);
  const fs::path data = tree_.Home() / ".config" / "Strovin";
  EXPECT_EQ(seen.keyFile, (data / "device.key").string());
  EXPECT_NE(ReadFile(data / "strovin.log")
                .find("aviso: sin ID de equipo; se usa el de esta cuenta (" + data.string() +
                      "). Reinstale Halvek Remote para unificarlo."),
            std::string::npos);
}

TEST_F(Entry, AgentSettingsErrorIsFatal) {
  strovin::EntryHooks hooks;
  hooks.newAgent = [](const strovin::AgentConfig&) -> wire::Result<std::unique_ptr<strovin::AgentRunner>> {
    return wire::Error::New("falta la dirección del servidor");
  };
  // Prints to stderr because the fatal end happens in a child process: EXPECT_EXIT matches that
  // output, while a vector filled there would be lost.
  hooks.show = [](const std::string& title, const std::string& text) {
    std::fprintf(stderr, "BOX[%s|%s]\n", title.c_str(), text.c_str());
  };
  EXPECT_EXIT(strovin::StrovinMain({}, hooks), testing::ExitedWithCode(1),
              "BOX\\[Strovin\\|configuración: falta la dirección del servidor\n\nRevise strovin.json junto a "
              "gateway_strovin_tests\\]");
}

// The agent is made but its Run fails at once, so the error comes from the running agent; its box
// has no "configuración: " prefix.
TEST_F(Entry, AgentRunErrorIsFatal) {
  class FailingAgent : public strovin::AgentRunner {
   public:
    wire::Error Run() override { return wire::Error::New("no se pudo abrir \\\\.\\pipe\\Strovin"); }
    void Stop() override {}
    std::string Status() override { return ""; }
  };
  strovin::EntryHooks hooks;
  hooks.newAgent = [](const strovin::AgentConfig&) -> wire::Result<std::unique_ptr<strovin::AgentRunner>> {
    return std::unique_ptr<strovin::AgentRunner>(std::make_unique<FailingAgent>());
  };
  hooks.show = [](const std::string& title, const std::string& text) {
    std::fprintf(stderr, "BOX[%s|%s]\n", title.c_str(), text.c_str());
  };
  EXPECT_EXIT(strovin::StrovinMain({}, hooks), testing::ExitedWithCode(1),
              "BOX\\[Strovin\\|no se pudo abrir .*pipe.*Strovin\\]");
}

// An install without a machine folder still returns 0; the box carries what was logged meanwhile,
// here "sin permiso".
TEST_F(Entry, InstallWithoutMachineFolderSaysSoUnlessQuiet) {
  strovin::EntryHooks hooks;
  hooks.ensureMachineID = [](strovin::Logger& log, bool mayWrite) {
    EXPECT_TRUE(mayWrite);
    log.Log("sin permiso");
    return std::string();
  };
  std::vector<std::string> boxes;
  hooks.show = [&](const std::string&, const std::string& text) { boxes.push_back(text); };
  // Parsing gives quiet as false here, so it is the flag's presence, not its value, that decides.
  ASSERT_EQ(strovin::StrovinMain({"-install", "-quiet=false"}, hooks), 0);
  // -quiet written with false still keeps the boxes away.
  EXPECT_TRUE(boxes.empty());
  ASSERT_EQ(strovin::StrovinMain({"-install"}, hooks), 0);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(),
            "No se pudo preparar el ID del equipo (se requiere administrador); se usará el de cada cuenta.\n\n"
            "sin permiso\n");
}

// A control window that cannot be made (its class's procedure refuses the creation): the loop then
// waits until it is ended, as by a signal or the end of the session, instead of for ever.
TEST(ControlWindow, WithoutAWindowTheLoopWaitsUntilItIsEnded) {
  // Returning 0 to WM_NCCREATE makes the window's creation fail. The class is registered under the
  // control window's name before the loop starts, so the loop meets this procedure.
  win::WNDCLASS refusing;
  refusing.lpfnWndProc = [](win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) -> win::LRESULT {
    if (message == win::WM_NCCREATE) return 0;
    return win::DefWindowProc(hwnd, message, wParam, lParam);
  };
  refusing.lpszClassName = strovin::kControlWindow;
  ASSERT_NE(win::RegisterClass(refusing), 0);
  auto agent = strovin::NewInertAgent({});
  ASSERT_TRUE(agent);
  strovin::LoopEnd end;
  // Runs on a thread of its own because the call blocks. The future's destructor waits for it, so
  // End must be called before the test leaves.
  auto loop = std::async(std::launch::async, [&] { strovin::RunControlWindow(**agent, {}, &end); });
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  end.End();
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(win::FindWindow(strovin::kControlWindow, nullptr), nullptr);
  // Frees the class name for the tests after this one in the same process.
  win::UnregisterClass(strovin::kControlWindow);
}

// Ended before the window exists, the loop ends as soon as it has made it.
TEST(ControlWindow, AnEndBeforeTheLoopClosesTheWindowAtOnce) {
  auto agent = strovin::NewInertAgent({});
  ASSERT_TRUE(agent);
  strovin::LoopEnd end;
  // The end is kept in the object, so a loop that starts later still sees it.
  end.End();
  auto loop = std::async(std::launch::async, [&] { strovin::RunControlWindow(**agent, {}, &end); });
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
