// The gateway client against the built Strovin (its own HALVEK_ROOT, the central-server double) and
// against pipe servers of the test's own making: the records both ways, the waits on a test clock,
// the restart of a killed Strovin, the refusal of a pipe server that is not the located program and
// the machine-wide-only rule for a root process.
#include "shell/StrovinClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include "morvex/HalvekInfo.h"
#include "shell/AppClientHooks.h"
#include "shell/AppHost.h"
#include "tests/support/CentralDouble.h"
#include "tests/unit/gateway/strovin/mapping_router.h"
#include "tests/unit/gateway/strovin/strovin_test_support.h"
#include "tests/unit/gateway/wire/child_process.h"
#include "win/sys/NamedMutex.h"
#include "win/sys/PipeServer.h"
#include "win/sys/ProcessList.h"
#include "win/sys/RegKey.h"
#include "win/sys/Registry.h"
#include "win/ui/MessageBox.h"

namespace {

using namespace strovintest;
using namespace std::chrono_literals;

// A clock the test moves: sleeping advances it by the whole span while the thread only yields a
// moment, so a peer thread still gets its turn.
struct TestClock {
  std::atomic<std::uint64_t> now{1000000};
  StrovinClock Clock() {
    return {[this] { return now.load(); }, [this](std::uint64_t ms) {
              now += ms;
              std::this_thread::sleep_for(std::chrono::microseconds(500));
            }};
  }
};

// Real time, for waits on another process.
StrovinClock RealClock() {
  return {[] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
          },
          [](std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

StrovinEnvironment NoSaveIn(const TempTree& tree) {
  StrovinEnvironment env;
  env.noSave = true;
  env.programFolder = tree.Bin().string() + "/";
  return env;
}

void PlaceStrovin(const TempTree& tree) {
  std::error_code ec;
  fs::create_hard_link(STROVIN_EXE, tree.Bin() / "Strovin", ec);
  if (ec) fs::copy_file(STROVIN_EXE, tree.Bin() / "Strovin", ec);
}

// Timings for a real Strovin: one started on a loaded machine (sanitizers, tests in parallel) may
// take seconds to open its pipe, and three failed openings would have it killed as hung, with no
// new start for 30 s. The restart after failed openings has tests of its own.
StrovinTimings RealStrovinTimings() {
  StrovinTimings t;
  t.failuresBeforeRestart = 1000;
  return t;
}

// Polls until the own ID is known (bounded).
std::string PollForId(StrovinClient& client, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    client.Poll();
    if (!client.OwnId().empty()) return client.OwnId();
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

bool WaitGone(const StrovinClient& client, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (client.IsGatewayRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return !client.IsGatewayRunning();
}

std::string Record(std::int32_t code, const std::string& text) {
  std::string r;
  for (std::uint32_t v : {static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(text.size())})
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return r + text;
}

// A pipe server in this process under Strovin's pipe name: each connection gets its reply (after
// the client has sent `after` bytes) and what the client sent is kept once it closes its end.
struct Reply {
  std::size_t after = 0;
  std::string bytes;
};

class StandIn {
 public:
  explicit StandIn(std::vector<Reply> replies) : replies_(std::move(replies)) {
    ok_ = win::PipeServer::Create(StrovinClient::kPipeName, {}, server_) == 0;
    if (ok_) accepter_ = std::thread([this] { Serve(); });
  }
  ~StandIn() {
    if (server_) server_->Close();  // wakes the accepting thread
    if (accepter_.joinable()) accepter_.join();
    std::vector<std::shared_ptr<win::PipeConnection>> open;
    {
      std::lock_guard<std::mutex> g(mu_);
      open = open_;
    }
    for (auto& c : open) c->Close();
    for (auto& t : handlers_) t.join();
  }
  bool Ok() const { return ok_; }
  // The bytes the n-th client sent, once it closed its end (bounded).
  std::string Received(std::size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, limit, [&] { return received_.count(n) != 0; });
    return received_.count(n) ? received_[n] : std::string("<none>");
  }

 private:
  void Serve() {
    for (std::size_t i = 0; i < 64; ++i) {
      std::unique_ptr<win::PipeConnection> accepted;
      if (server_->Accept(accepted) != 0 || !accepted) return;
      std::shared_ptr<win::PipeConnection> c(std::move(accepted));
      {
        std::lock_guard<std::mutex> g(mu_);
        open_.push_back(c);
      }
      handlers_.emplace_back([this, c, i] { Handle(*c, i < replies_.size() ? replies_[i] : Reply{}, i); });
    }
  }
  void Handle(win::PipeConnection& c, const Reply& reply, std::size_t i) {
    std::string got;
    bool replied = false;
    for (;;) {
      if (!replied && got.size() >= reply.after) {
        if (!reply.bytes.empty()) c.Write(reply.bytes.data(), static_cast<win::DWORD>(reply.bytes.size()));
        replied = true;
      }
      char buf[4096];
      win::DWORD n = 0;
      if (c.Read(buf, sizeof buf, &n) != 0 || n == 0) break;
      got.append(buf, n);
    }
    std::lock_guard<std::mutex> g(mu_);
    received_[i] = got;
    cv_.notify_all();
  }
  std::vector<Reply> replies_;
  std::unique_ptr<win::PipeServer> server_;
  std::thread accepter_;
  std::vector<std::thread> handlers_;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<win::PipeConnection>> open_;
  std::map<std::size_t, std::string> received_;
};

const std::string kHello = Record(StrovinClient::kHello, "Halvek/1 Orvane 2.43b");

TEST(StrovinClient, TalksToTheRealStrovin) {
  halvektest::CentralDouble central;
  ASSERT_TRUE(central.Ok());
  TempTree tree;
  WriteFile(tree.Bin() / "strovin.json", halvektest::RelayOnlyConfig(central));
  PlaceStrovin(tree);
  std::vector<std::string> ids;
  StrovinHooks hooks;
  hooks.serverPort = [] { return 5917; };
  hooks.ownIdChanged = [&](const std::string& id) { ids.push_back(id); };
  StrovinClient client(hooks, NoSaveIn(tree), RealStrovinTimings(), RealClock());
  ASSERT_TRUE(client.Located());
  EXPECT_FALSE(client.IsGatewayRunning());

  const std::string id = PollForId(client);
  ASSERT_FALSE(id.empty()) << ReadFile(tree.Bin() / "strovin.log");
  EXPECT_TRUE(client.StartedGateway());
  EXPECT_TRUE(client.StandbyOpen());
  auto welcome = central.WaitFor("\"t\":\"welcome\"");
  ASSERT_TRUE(welcome);
  EXPECT_NE(welcome->find("\"id\":\"" + id + "\""), std::string::npos) << *welcome;
  EXPECT_EQ(client.GetVersion(), "Strovin 0.4.0");
  EXPECT_TRUE(client.HasProtocol());
  EXPECT_EQ(client.GetNumericID(), std::stoull(id));
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), id);
  // The RFB port made this machine available for incoming sessions.
  EXPECT_TRUE(central.WaitFor("\"t\":\"avail\",\"on\":true"));

  // An outgoing session to an ID the server does not know is refused with the server's reason.
  std::string reason;
  EXPECT_EQ(client.ConnectToPartner("999999999", reason), -1);
  EXPECT_EQ(reason, "offline");
  EXPECT_EQ(StrovinClient::ConnectErrorStringId(reason), 3070);

  // A lock notice goes out on a connection of its own and reaches the server.
  EXPECT_TRUE(client.SendOneShot("HalvekAuthLock:5", "HK_CONN_IN"));
  auto lock = central.WaitFor("\"t\":\"authlock\"");
  ASSERT_TRUE(lock);
  EXPECT_NE(lock->find("300000"), std::string::npos) << *lock;

  // The hello was understood: Strovin logs nothing about a foreign program.
  EXPECT_EQ(ReadFile(tree.Bin() / "strovin.log").find("no habla Halvek IPC"), std::string::npos);

  // Quit through the control window; the standby channel counts as closed at once.
  win::HWND control = nullptr;
  for (int i = 0; i < 500 && control == nullptr; ++i, std::this_thread::sleep_for(20ms))
    control = win::FindWindow(StrovinClient::kControlWindow, nullptr);
  ASSERT_NE(control, nullptr);
  client.CloseGateway();
  EXPECT_FALSE(client.StandbyOpen());
  EXPECT_TRUE(WaitGone(client));
  client.Shutdown();
}

// A Strovin that runs with nothing recording its path and none beside Orvane is found by its
// mutex, and its pipe is taken: the server's image is Strovin's.
TEST(StrovinClient, AStrovinFoundOnlyByItsMutexIsSpokenTo) {
  halvektest::CentralDouble central;
  ASSERT_TRUE(central.Ok());
  TempTree tree;
  WriteFile(tree.Bin() / "strovin.json", halvektest::RelayOnlyConfig(central));
  PlaceStrovin(tree);
  win::ProcessStart start;
  start.program = (tree.Bin() / "Strovin").string();
  start.workingFolder = tree.Bin().string();
  struct Running {
    win::Process process;
    ~Running() {
      if (process.IsOpen() && process.Wait(0) != win::WAIT_OBJECT_0) {
        process.Terminate(9);
        process.Wait(10000);
      }
    }
  } strovin;
  ASSERT_EQ(strovin.process.Start(start), 0u);
  // Once it has recorded its path (at its start), the record goes: only its mutex tells it runs.
  const auto recorded = [] {
    win::RegKey key;
    std::string path;
    return key.Open(win::HKEY_CURRENT_USER, StrovinClient::kGateKey) == 0 && key.QueryString("AppPath", path) == 0;
  };
  for (int i = 0; i < 1500 && !recorded(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(recorded()) << ReadFile(tree.Bin() / "strovin.log");
  bool running = false;
  for (int i = 0; i < 1500 && !running; ++i) {
    win::DWORD error = 0;
    running = win::NamedMutex::Open(StrovinClient::kInstanceMutex, error) != nullptr;
    if (!running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running) << ReadFile(tree.Bin() / "strovin.log");
  for (win::HKEY root : {win::HKEY_CURRENT_USER, win::HKEY_LOCAL_MACHINE}) win::RegDeleteTree(root, StrovinClient::kGateKey);

  StrovinHooks hooks;
  hooks.serverPort = [] { return 5924; };
  StrovinClient client(hooks, {}, RealStrovinTimings(), RealClock());
  ASSERT_TRUE(client.GatewayPath().empty()) << "no path recorded";
  ASSERT_TRUE(client.Located());
  EXPECT_FALSE(PollForId(client).empty()) << ReadFile(tree.Bin() / "strovin.log");
  EXPECT_FALSE(client.StartedGateway());
  EXPECT_TRUE(client.StandbyOpen());
  client.Shutdown();
}

TEST(StrovinClient, AKilledStrovinIsStartedAgainAndTheIdComesBack) {
  halvektest::CentralDouble central;
  ASSERT_TRUE(central.Ok());
  TempTree tree;
  WriteFile(tree.Bin() / "strovin.json", halvektest::RelayOnlyConfig(central));
  PlaceStrovin(tree);
  StrovinHooks hooks;
  hooks.serverPort = [] { return 5918; };
  StrovinTimings timings = RealStrovinTimings();
  timings.startSpacingMs = 0;  // the spacing has a test of its own
  StrovinClient client(hooks, NoSaveIn(tree), timings, RealClock());
  const std::string id = PollForId(client);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(central.WaitFor("\"t\":\"welcome\""));
  ASSERT_TRUE(central.WaitFor("\"t\":\"avail\",\"on\":true"));

  // On a loaded machine a poll may start a second Strovin before the first holds its mutex; the
  // second finds the mutex taken and ends by itself.
  std::vector<win::ProcessEntry> found;
  for (int i = 0; i < 200; ++i) {
    found = win::FindProcessesByImageName("Strovin.exe");
    std::erase_if(found, [&](const win::ProcessEntry& e) { return e.imagePath != (tree.Bin() / "Strovin").string(); });
    if (found.size() <= 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(found.size(), 1u);
  win::Process strovin;
  ASSERT_EQ(strovin.Open(found[0].pid), 0u);
  ASSERT_EQ(strovin.Terminate(9), 0u);
  ASSERT_EQ(strovin.Wait(10000), win::WAIT_OBJECT_0);
  ASSERT_TRUE(WaitGone(client));

  // The next poll finds the channel broken and registers again, which starts Strovin anew.
  EXPECT_FALSE(client.Poll());
  std::string again;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (client.Poll() && client.IsGatewayRunning()) {
      auto now = win::FindProcessesByImageName("Strovin.exe");
      if (std::any_of(now.begin(), now.end(), [&](const auto& e) { return e.pid != found[0].pid && e.imagePath == found[0].imagePath; }) &&
          !client.OwnId().empty())
        break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(client.OwnId(), id);
  EXPECT_TRUE(client.StandbyOpen());
  // The new Strovin came back under the same ID and took the port from the new standby channel.
  auto welcome = central.WaitFor("\"t\":\"welcome\"");
  ASSERT_TRUE(welcome);
  EXPECT_NE(welcome->find("\"id\":\"" + id + "\""), std::string::npos) << *welcome;
  EXPECT_TRUE(central.WaitFor("\"t\":\"avail\",\"on\":true"));
  client.KillGatewayProcess(true);
  EXPECT_TRUE(WaitGone(client));
  client.Shutdown();
}

// The close before a kill asks Strovin to quit through its control window: it stops in order, so the
// router double sees its mapping deleted (a killed Strovin leaves it behind).
TEST(StrovinClient, TheCloseBeforeAKillLetsStrovinStopInOrder) {
  TempTree tree;
  MappingRouter router;
  WriteFile(tree.Bin() / "strovin.json", kMappingConfig);
  PlaceStrovin(tree);
  setenv("HALVEK_SSDP_ADDR", router.d.SSDPAddr().c_str(), 1);
  StrovinTimings timings = RealStrovinTimings();
  timings.killWaitMs = 20000;  // a kill would come long after an orderly end
  StrovinClient client({}, NoSaveIn(tree), timings, RealClock());
  ASSERT_TRUE(client.StartGateway());
  unsetenv("HALVEK_SSDP_ADDR");
  const fs::path log = tree.Bin() / "strovin.log";
  ASSERT_TRUE(router.d.WaitUntil([&] { return ReadFile(log).find("abierto en el router") != std::string::npos; },
                                 30s))
      << ReadFile(log);
  for (int i = 0; i < 1500 && win::FindWindow(StrovinClient::kControlWindow, nullptr) == nullptr; ++i)
    std::this_thread::sleep_for(20ms);
  client.KillGatewayProcess(true);
  EXPECT_TRUE(WaitGone(client));
  EXPECT_EQ(router.d.Actions("DeletePortMapping").size(), 1u) << ReadFile(log);
  client.Shutdown();
}

TEST(StrovinClient, RefusesAPipeServerThatIsNotTheLocatedStrovin) {
  TempTree tree;
  PlaceStrovin(tree);
  StandIn standIn({});
  ASSERT_TRUE(standIn.Ok());
  TestClock clock;
  StrovinHooks hooks;
  hooks.serverPort = [] { return 5919; };
  // Located: the Strovin beside the program; the pipe is served by this test process instead.
  StrovinClient client(hooks, NoSaveIn(tree), {}, clock.Clock());
  ASSERT_TRUE(client.Located());
  EXPECT_EQ(client.OpenPipe(), nullptr);
  std::string reason;
  EXPECT_EQ(client.ConnectToPartner("123456789", reason), -1);
  EXPECT_EQ(reason, "no_gate");
  // Nothing was written to it: not even the hello.
  EXPECT_EQ(standIn.Received(0), "");
  EXPECT_EQ(standIn.Received(1), "");

  // The same server is spoken to once it is the located program.
  client.SetGatewayPathForTest(win::CurrentImagePath());
  auto c = client.OpenPipe();
  ASSERT_NE(c, nullptr);
  c->Close();
  EXPECT_EQ(standIn.Received(2), kHello);
}

TEST(StrovinClient, RecordsAndAnswersWithAStandInServer) {
  TempTree tree;
  const std::string end = Record(StrovinClient::kVar, "");
  // The tunnel: a loopback listener that takes the token.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string token(32, 'a');
  const std::string connect = kHello + Record(StrovinClient::kConnect, "123456789");
  const std::string standby = kHello + Record(StrovinClient::kVar, "VNCConnectPort:5920");
  std::string tooLong = Record(StrovinClient::kVar, "");
  tooLong[4] = 0x01, tooLong[5] = 0x00, tooLong[6] = 0x01;  // 65537

  StandIn standIn({
      {0, Record(StrovinClient::kVar, "ConnectError:offline") + end},
      {0, Record(StrovinClient::kVar, "TunnelPort:" + port) + end},
      {0, Record(StrovinClient::kVar, "TunnelPort:" + port) + Record(StrovinClient::kVar, "TunnelToken:" + token) + end},
      {connect.size(), ""},  // never answers
      // The standby channel: the settings list, then a record too long to take.
      {standby.size(), Record(StrovinClient::kVar, "ClientID:123456789") + Record(StrovinClient::kVar, "NumericID:123456789") +
                           Record(StrovinClient::kVar, "Version:Strovin 0.4.0") + Record(StrovinClient::kVar, "no colon") +
                           Record(StrovinClient::kVar, "Protocol:1") + end + tooLong},
      {standby.size(), ""},  // the registration after it
  });
  ASSERT_TRUE(standIn.Ok());
  // The stand-in holds Strovin's instance mutex, so the client never starts a program of its own.
  win::DWORD error = 0;
  auto running = win::NamedMutex::Create(StrovinClient::kInstanceMutex, false, error);
  ASSERT_NE(running, nullptr);
  TestClock clock;
  StrovinHooks hooks;
  hooks.serverPort = [] { return 5920; };
  std::vector<std::string> ids;
  hooks.ownIdChanged = [&](const std::string& id) { ids.push_back(id); };
  StrovinClient client(hooks, NoSaveIn(tree), {}, clock.Clock());
  client.SetGatewayPathForTest(win::CurrentImagePath());

  struct Case {
    const char* reason;
  } cases[] = {{"offline"}, {"bad_reply"}};
  for (std::size_t i = 0; i < 2; ++i) {
    std::string reason;
    EXPECT_EQ(client.ConnectToPartner("123456789", reason), -1);
    EXPECT_EQ(reason, cases[i].reason);
    EXPECT_EQ(standIn.Received(i), connect);
  }
  std::string reason;
  const int s = client.ConnectToPartner("123456789", reason);
  ASSERT_GE(s, 0) << reason;
  EXPECT_EQ(standIn.Received(2), connect);
  const int tunnel = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(tunnel, 0);
  char got[64] = {};
  std::size_t have = 0;
  for (int i = 0; i < 100 && have < token.size(); ++i) {
    const ssize_t n = ::recv(tunnel, got + have, sizeof got - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(s);
  for (ssize_t n; (n = ::recv(tunnel, got + have, sizeof got - have, 0)) > 0;) have += static_cast<std::size_t>(n);
  EXPECT_EQ(std::string(got, have), token);  // the token and nothing else
  ::close(tunnel);
  ::close(listener);

  // No answer: the 60 s pass on the test's clock.
  const std::uint64_t before = clock.now;
  EXPECT_EQ(client.ConnectToPartner("123456789", reason), -1);
  EXPECT_EQ(reason, "timeout");
  EXPECT_GE(clock.now - before, 60000u);
  EXPECT_LT(clock.now - before, 61000u);
  EXPECT_EQ(StrovinClient::ConnectErrorStringId(reason), 3072);

  // Standby: the port goes out first; the settings list fills the variables; the too-long record
  // breaks the channel and the same poll registers again.
  ASSERT_TRUE(client.RegisterStandby());
  bool broke = false;
  for (int i = 0; i < 500 && !broke; ++i) {
    broke = !client.Poll();
    if (!broke) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(broke);
  const std::string first = standIn.Received(4);
  ASSERT_GE(first.size(), standby.size());
  EXPECT_EQ(first.substr(0, standby.size()), standby);
  for (std::size_t at = standby.size(); at < first.size(); at += 8)
    EXPECT_EQ(first.substr(at, 8), Record(StrovinClient::kGetSettings, ""));
  EXPECT_EQ(client.OwnId(), "123456789");
  EXPECT_EQ(client.GetNumericID(), 123456789u);
  EXPECT_EQ(client.GetVersion(), "Strovin 0.4.0");
  EXPECT_TRUE(client.HasProtocol());
  EXPECT_TRUE(client.StandbyOpen());

  // Host mode goes on the standby channel; a note on a connection of its own; shut-down closes the
  // standby channel with its tag.
  client.SendHostMode();
  EXPECT_TRUE(client.SendOneShot("HalvekNote:123456789\tgracias", "HK_CONN_OUT"));
  EXPECT_EQ(standIn.Received(6), kHello + Record(StrovinClient::kVar, "HalvekNote:123456789\tgracias") +
                                     Record(StrovinClient::kClose, "HK_CONN_OUT"));
  client.Shutdown();
  EXPECT_EQ(standIn.Received(5), standby + Record(StrovinClient::kVar, "HostMode:1") +
                                     Record(StrovinClient::kClose, "HK_GATE_CLOSED"));
  EXPECT_FALSE(client.StandbyOpen());
  EXPECT_EQ(client.OpenPipe(), nullptr);  // shut down
}

// Started by the next test as a hung Strovin: this program, which then holds the instance mutex
// and serves no pipe instead of running tests, so it is no test of its own.
class HungGatewayStandIn : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("STROVIN_CLIENT_HUNG") == nullptr) return;
    win::DWORD error = 0;
    auto held = win::NamedMutex::Create(StrovinClient::kInstanceMutex, false, error);
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kHungGatewayStandIn =
    ::testing::AddGlobalTestEnvironment(new HungGatewayStandIn);

TEST(StrovinClient, AStrovinThatHoldsItsMutexButServesNoPipeIsRestarted) {
  TempTree tree;
  const fs::path hung = tree.Bin() / "Strovin";
  fs::copy_file(win::CurrentImagePath(), hung);
  setenv("STROVIN_CLIENT_HUNG", "1", 1);  // for the programs this test starts
  auto holders = [&] {
    auto found = win::FindProcessesByImageName("Strovin");
    std::erase_if(found, [&](const win::ProcessEntry& e) { return e.imagePath != hung.string(); });
    return found;
  };
  auto waitHolders = [&](std::size_t n) {
    for (int i = 0; i < 1500 && holders().size() != n; ++i) std::this_thread::sleep_for(20ms);
    return holders();
  };
  TestClock clock;
  StrovinHooks hooks;
  hooks.serverPort = [] { return 5923; };
  StrovinClient client(hooks, {}, {}, clock.Clock());
  client.SetGatewayPathForTest(hung.string());

  // The first registration starts it; it never answers on the pipe.
  EXPECT_FALSE(client.RegisterStandby());
  auto first = waitHolders(1);
  ASSERT_EQ(first.size(), 1u);
  for (int i = 0; i < 1500 && !client.IsGatewayRunning(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.IsGatewayRunning());
  // Two more failures leave it; the third ends it, but a start within 30 s of the last is refused.
  EXPECT_FALSE(client.RegisterStandby());
  EXPECT_FALSE(client.RegisterStandby());
  EXPECT_EQ(holders().size(), 1u);
  EXPECT_FALSE(client.RegisterStandby());
  EXPECT_TRUE(waitHolders(0).empty());
  EXPECT_FALSE(client.IsGatewayRunning());
  // Once the spacing has passed, the next registration starts it again.
  clock.now += 30000;
  EXPECT_FALSE(client.RegisterStandby());
  auto second = waitHolders(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].pid, first[0].pid);
  client.KillGatewayProcess(true);
  EXPECT_TRUE(waitHolders(0).empty());
  unsetenv("STROVIN_CLIENT_HUNG");
}

TEST(StrovinClient, GatewayTargets) {
  for (const char* yes : {"123456789", "#123", "user@host", "12 abc"}) EXPECT_TRUE(StrovinClient::IsGatewayTarget(yes)) << yes;
  for (const char* no : {"", "10.0.0.5", "host.example", "localhost", "#0", "0", "#"})
    EXPECT_FALSE(StrovinClient::IsGatewayTarget(no)) << no;
}

// A program that only notes that it ran.
fs::path MarkerProgram(const TempTree& tree, const std::string& name) {
  const fs::path program = tree.Bin() / name;
  fs::remove(program);  // never write through a link to a built program
  WriteFile(program, "#!/bin/sh\necho ran >> '" + (tree.Bin() / (name + ".ran")).string() + "'\n");
  fs::permissions(program, fs::perms(0755));
  return program;
}

std::string WaitRuns(const fs::path& marker, std::size_t runs) {
  std::string text;
  for (int i = 0; i < 500 && (text = ReadFile(marker)).size() < 4 * runs; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // a second start, if one was made, has had its time
  return ReadFile(marker);
}

TEST(StrovinClient, TheTickShowsWhatTheGatewayGives) {
  TempTree tree;
  TestClock clock;
  StrovinHooks hooks;
  hooks.serverPort = [] { return 5922; };
  int missingBoxes = 0;
  hooks.missingGateway = [&](const std::string&) { ++missingBoxes; };
  {
    // Not found: the box once and a slower timer, then only the text.
    StrovinClient client(hooks, {}, {}, clock.Clock());
    ASSERT_FALSE(client.Located());
    StrovinTickView first = client.Tick();
    StrovinTickView second = client.Tick();
    EXPECT_EQ(first.stringId, 40500);
    EXPECT_EQ(first.restartTimerMs, 1500u);
    EXPECT_EQ(second.stringId, 40500);
    EXPECT_EQ(second.restartTimerMs, 0u);
    EXPECT_FALSE(second.idControlsEnabled);
    EXPECT_EQ(missingBoxes, 1);
  }
  {
    // Found but not answering.
    StrovinClient client(hooks, {}, {}, clock.Clock());
    client.SetGatewayPathForTest(MarkerProgram(tree, "Gate").string());
    EXPECT_EQ(client.Tick().stringId, 40501);
  }
  const std::string standby = kHello + Record(StrovinClient::kVar, "VNCConnectPort:5922");
  const std::string end = Record(StrovinClient::kVar, "");
  StandIn standIn({{standby.size(), Record(StrovinClient::kVar, "Version:Strovin 0.1") + end},
                   {standby.size(), Record(StrovinClient::kVar, "Version:Strovin 0.4.0") +
                                        Record(StrovinClient::kVar, "Protocol:1") + end},
                   {standby.size(), Record(StrovinClient::kVar, "ClientID:987654321") + end}});
  ASSERT_TRUE(standIn.Ok());
  win::DWORD error = 0;
  auto running = win::NamedMutex::Create(StrovinClient::kInstanceMutex, false, error);
  ASSERT_NE(running, nullptr);
  struct Case {
    int stringId;
    const char* id;
  } cases[] = {{3068, ""}, {40510, ""}, {0, "987654321"}};
  for (std::size_t i = 0; i < 3; ++i) {
    StrovinClient client(hooks, {}, {}, clock.Clock());
    client.SetGatewayPathForTest(win::CurrentImagePath());
    StrovinTickView view;
    for (int n = 0; n < 200; ++n, std::this_thread::sleep_for(10ms)) {
      view = client.Tick();
      if (view.stringId == cases[i].stringId && view.id == cases[i].id) break;
    }
    EXPECT_EQ(view.stringId, cases[i].stringId) << i;
    EXPECT_EQ(view.id, cases[i].id) << i;
    EXPECT_EQ(view.idControlsEnabled, cases[i].stringId == 0) << i;
    client.Shutdown();
  }
}

// Without a listening server the standby channel is registered all the same (the ID and the
// settings come); the port goes out at the first poll after the server listens.
TEST(StrovinClient, TheStandbyChannelStandsWithoutAPortUntilTheServerListens) {
  TempTree tree;
  StandIn standIn({{0, ""}});
  ASSERT_TRUE(standIn.Ok());
  win::DWORD error = 0;
  auto running = win::NamedMutex::Create(StrovinClient::kInstanceMutex, false, error);
  ASSERT_NE(running, nullptr);
  TestClock clock;
  std::atomic<int> port{0};
  StrovinHooks hooks;
  hooks.serverPort = [&] { return port.load(); };
  StrovinClient client(hooks, NoSaveIn(tree), {}, clock.Clock());
  client.SetGatewayPathForTest(win::CurrentImagePath());
  ASSERT_TRUE(client.RegisterStandby());
  EXPECT_TRUE(client.StandbyOpen());
  EXPECT_TRUE(client.Poll());
  port = 5921;
  EXPECT_TRUE(client.Poll());
  EXPECT_TRUE(client.Poll());  // told once
  client.Shutdown();
  const std::string settings = Record(StrovinClient::kGetSettings, "");
  EXPECT_EQ(standIn.Received(0), kHello + settings + Record(StrovinClient::kVar, "VNCConnectPort:5921") + settings +
                                     settings + Record(StrovinClient::kClose, "HK_GATE_CLOSED"));
}

// While Strovin is down the main thread's tick does not pause, whether it started one or not.
TEST(StrovinClient, RegisteringWhileStrovinIsDownDoesNotPause) {
  TempTree tree;
  const fs::path program = MarkerProgram(tree, "Gate");
  TestClock clock;
  StrovinHooks hooks;
  hooks.serverPort = [] { return 5922; };
  StrovinClient client(hooks, NoSaveIn(tree), {}, clock.Clock());
  client.SetGatewayPathForTest(program.string());
  const std::uint64_t before = clock.now;
  for (int tick = 0; tick < 4; ++tick) EXPECT_FALSE(client.RegisterStandby());
  EXPECT_EQ(clock.now - before, 0u) << "the ticks slept";
  EXPECT_EQ(WaitRuns(tree.Bin() / "Gate.ran", 1), "ran\n");  // started once, within the spacing
}

// The served side's password-lock notice reaches Strovin on a connection of its own.
TEST(StrovinClientInTheProgram, ThePasswordLockNoticeGoesToStrovin) {
  TempTree tree;
  StandIn standIn({{0, ""}});
  ASSERT_TRUE(standIn.Ok());
  win::DWORD error = 0;
  auto running = win::NamedMutex::Create(StrovinClient::kInstanceMutex, false, error);
  ASSERT_NE(running, nullptr);
  StrovinClient::SetInstanceHooks({});
  StrovinClient::Instance()->SetGatewayPathForTest(win::CurrentImagePath());
  TheAppClientHooks().SendGatewayOneShot("HK_CONN_IN", "HalvekAuthLock:5");
  StrovinClient::DestroyInstance();
  EXPECT_EQ(standIn.Received(0), kHello + Record(StrovinClient::kVar, "HalvekAuthLock:5") +
                                     Record(StrovinClient::kClose, "HK_CONN_IN"));
}

TEST(StrovinClient, StartsAtMostOncePerSpacing) {
  TempTree tree;
  const fs::path program = MarkerProgram(tree, "Gate");
  TestClock clock;
  StrovinClient client({}, {}, {}, clock.Clock());
  client.SetGatewayPathForTest(program.string());
  client.StartGateway();
  client.StartGateway();
  EXPECT_EQ(WaitRuns(tree.Bin() / "Gate.ran", 1), "ran\n");
  clock.now += 29999;
  client.StartGateway();
  EXPECT_EQ(WaitRuns(tree.Bin() / "Gate.ran", 1), "ran\n");
  clock.now += 1;
  client.StartGateway();
  EXPECT_EQ(WaitRuns(tree.Bin() / "Gate.ran", 2), "ran\nran\n");
}

// A Strovin that cannot run as it is set up (no central server) shows its reason in a box and ends
// with an error: it is started once, not again every spacing, until its configuration changes.
TEST(StrovinClient, AStrovinThatEndsWithAnErrorAtItsStartIsNotStartedAgainUntilItsSetUpChanges) {
  TempTree tree;
  const fs::path program = tree.Bin() / "Gate";
  WriteFile(program, "#!/bin/sh\necho ran >> '" + (tree.Bin() / "Gate.ran").string() + "'\nexit 1\n");
  fs::permissions(program, fs::perms(0755));
  TestClock clock;
  StrovinClient client({}, {}, {}, clock.Clock());
  client.SetGatewayPathForTest(program.string());
  EXPECT_TRUE(client.StartGateway());
  EXPECT_EQ(WaitRuns(tree.Bin() / "Gate.ran", 1), "ran\n");
  for (int i = 0; i < 3; ++i) {
    clock.now += 30000;
    EXPECT_FALSE(client.StartGateway());
  }
  EXPECT_EQ(WaitRuns(tree.Bin() / "Gate.ran", 1), "ran\n");
  // The person gives it a configuration: the next start is made.
  WriteFile(tree.Bin() / "strovin.json", "{}");
  EXPECT_TRUE(client.StartGateway());
  EXPECT_EQ(WaitRuns(tree.Bin() / "Gate.ran", 2), "ran\nran\n");
}

void WriteGatePath(win::HKEY root, const std::string& path) {
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyEx(root, StrovinClient::kGateKey, win::KEY_WRITE, &key), 0);
  ASSERT_EQ(win::RegSetValueEx(key, "AppPath", win::REG_SZ, reinterpret_cast<const win::BYTE*>(path.c_str()),
                               static_cast<win::DWORD>(path.size() + 1)),
            0);
  win::RegCloseKey(key);
}

TEST(StrovinClient, ARootProcessNeverTakesTheGatewayFromTheUsersTree) {
  EXPECT_EQ(StrovinEnvironment::ForProcess().root, ::geteuid() == 0);
  TempTree tree;
  const fs::path program = MarkerProgram(tree, "UserGate");
  WriteGatePath(win::HKEY_CURRENT_USER, program.string());
  StrovinHooks hooks;
  hooks.serverPort = [] { return 5921; };
  TestClock clock;
  StrovinEnvironment user;
  StrovinClient asUser(hooks, user, {}, clock.Clock());
  EXPECT_TRUE(asUser.Located());
  EXPECT_EQ(asUser.GatewayPath(), program.string());

  StrovinEnvironment root;
  root.root = true;
  StrovinClient asRoot(hooks, root, {}, clock.Clock());
  EXPECT_FALSE(asRoot.Located());
  EXPECT_EQ(asRoot.GatewayPath(), "");
  EXPECT_FALSE(asRoot.RegisterStandby());
  asRoot.StartGateway();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(tree.Bin() / "UserGate.ran"));

  // The program's own folder, and the machine-wide registration before it, are taken.
  const fs::path own = MarkerProgram(tree, "Strovin");
  root.programFolder = tree.Bin().string() + "/";
  StrovinClient fromFolder(hooks, root, {}, clock.Clock());
  EXPECT_TRUE(fromFolder.Located());
  EXPECT_EQ(fromFolder.GatewayPath(), root.programFolder + "Strovin.exe");
  if (::geteuid() == 0) {
    const fs::path machine = MarkerProgram(tree, "MachineGate");
    WriteGatePath(win::HKEY_LOCAL_MACHINE, machine.string());
    StrovinClient fromMachine(hooks, root, {}, clock.Clock());
    EXPECT_EQ(fromMachine.GatewayPath(), machine.string());
  }
}

}  // namespace

namespace {

// The program's hooks, from the application host: the own ID becomes the server's session value,
// a no-save program without Strovin beside it says so and ends, a missing Strovin is reported once.
TEST(StrovinClientInTheProgram, TheOwnIdBecomesTheServersSessionValue) {
  halvektest::CentralDouble central;
  ASSERT_TRUE(central.Ok());
  TempTree tree;
  WriteFile(tree.Bin() / "strovin.json", halvektest::RelayOnlyConfig(central));
  PlaceStrovin(tree);
  vncServer server;
  server.SetUseGateway(true);
  SetInfoValue(kInfoKeyId, "");
  AppHost host(&server);
  StrovinHooks hooks = host.GatewayHooks();
  hooks.serverPort = [] { return 5924; };  // the server here does not listen
  StrovinClient client(hooks, NoSaveIn(tree), RealStrovinTimings(), RealClock());
  const std::string id = PollForId(client);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(GetLocalInfoValue(kInfoKeyId), id);
  client.KillGatewayProcess(true);
  EXPECT_TRUE(WaitGone(client));
  client.Shutdown();
}

TEST(StrovinClientInTheProgram, BoxesAndTheQuitOfAProgramWithoutStrovin) {
  TempTree tree;  // no Strovin in its program folder
  vncServer server;
  AppHost host(&server);
  win::MessageBoxScript boxes;
  TestClock clock;
  StrovinClient noSave(host.GatewayHooks(), NoSaveIn(tree), {}, clock.Clock());
  EXPECT_FALSE(noSave.Located());
  EXPECT_TRUE(server.QuitRequested());
  StrovinClient unregistered(host.GatewayHooks(), {}, {}, clock.Clock());
  unregistered.Tick();
  unregistered.Tick();
  const auto records = boxes.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text,
            "No se encontro Strovin.exe en la carpeta del programa (" + tree.Bin().string() + "/Strovin.exe).");
  EXPECT_EQ(records[0].caption, "Halvek Remote");
  EXPECT_EQ(records[0].type, win::MB_OK | win::MB_ICONERROR);
  // The once-only box about the missing program (the strings are not loaded here: the short text).
  EXPECT_EQ(records[1].text, "Strovin.exe not found.");
  EXPECT_EQ(records[1].caption, "Halvek Remote");
  EXPECT_EQ(records[1].type, win::MB_OK | win::MB_ICONWARNING);
}

}  // namespace
