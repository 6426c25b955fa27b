// The control session against the central-server double over real TLS on loopback: hello and
// welcome, avail, keep-alive, what the server sends, the back-off on a fake clock, "replaced",
// the silence limit, and Stop ending every task.
#include <openssl/sha.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gateway/internal/wire/codec.h"
#include "win/sys/PipeConnection.h"
#include "tests/unit/gateway/agent/agent_test_support.h"
#include "tests/unit/gateway/wire/socket_pair.h"

namespace {

using namespace agenttest;

// Runs a real agent against the double and compares the lines the double reports, the agent's own
// log and its Status text. A test usually takes the hello and the welcome, waits for the agent's
// log line, sends a command to the double and then waits for the "servidor: " line that ends the
// session. Waits of the agent's loop run on the fake clock, so the clock is moved only once a
// timed waiter is there: moved earlier, the wait would start from the later time and end later
// than the test expects. The fixture's log and clock outlive each agent, which is a local of its
// test.
constexpr std::uint64_t kSecond = 1000;

// The members are built in order and destroyed in reverse, so the clock is uninstalled before it
// goes and HALVEK_ROOT is unset last.
class ControlSession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(central_.Ok()); }

  // Each agent gets the same pipe name, and a second listener on a taken name makes Run fail. A
  // test that starts agents in a loop must therefore destroy one before it starts the next.
  agent::Config Base() { return DoubleConfig(central_, root_.Path(), "StrovinControlTest", log_.Func()); }

  // The next hello the double receives: its connection and its fields.
  std::optional<std::pair<std::string, nlohmann::json>> NextHello() {
    auto line = central_.WaitFor("\"t\":\"hello\"");
    if (!line) return std::nullopt;
    // "recv c3 {...}" gives "c3" and the JSON. The name is kept because later lines of the same
    // connection are looked up by it, and a double without a welcome has no ID to address.
    auto [conn, text] = SplitRecv(*line);
    return std::make_pair(conn, nlohmann::json::parse(text));
  }

  // The next welcome the double sends: the ID.
  std::string NextWelcome() {
    auto line = central_.WaitFor("\"t\":\"welcome\"");
    if (!line) return {};
    // Empty both when no welcome comes and when it carries no "id", so callers check the result
    // before using it in a command.
    return nlohmann::json::parse(SplitRecv(*line).second).value("id", "");
  }

  // Only the control loop's wait is timed while no session runs.
  void WaitForTheLoopToWait() { ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 20s)); }

  // The loop waits exactly ms before its next attempt: no hello just before, one right at it.
  void ExpectNextAttemptAfter(std::uint64_t ms) {
    // For 1000 ms the clock goes 999 and then 1. The second wait for a waiter makes sure the loop
    // is waiting again before the last millisecond. The hello that this releases is not taken
    // here: the caller proves the attempt with its own NextHello.
    WaitForTheLoopToWait();
    clock_.Advance(ms - 1);
    EXPECT_FALSE(central_.WaitFor("\"t\":\"hello\"", 200ms).has_value()) << "attempt before " << ms << " ms";
    WaitForTheLoopToWait();
    clock_.Advance(1);
  }

  TempRoot root_;
  win::FakeClock clock_{1'000'000};
  win::ScopedClock scoped_{clock_};
  CentralDouble central_;
  LogSink log_;
};

// Joined threads leave the task list at once; the bound only covers a slow kernel.
bool ThreadsBackTo(std::size_t n) {
  // About 5 seconds of real time at most. The count must be equal, so a thread that ended in the
  // meantime and was part of the starting count fails too.
  for (int i = 0; i < 500; ++i) {
    if (ThreadCount() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ThreadCount() == n;
}

// The hash covers the characters of the key as text, not bytes decoded from its hex. 32 digest
// bytes give 64 characters.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return wire::EncodeHex(std::span<const std::uint8_t>(digest, sizeof digest));
}

TEST_F(ControlSession, HelloWelcomeAvailStatusAndInventory) {
  agent::Config cfg = Base();
  cfg.Tag = "tecnico-7";
  cfg.AccountToken = "cuenta-42";
  cfg.AllowWake = true;
  cfg.InstalledVersion = [] { return std::string("2.43b"); };
  cfg.Inventory = [] {
    wire::Inventory inv;
    inv.Hostname = "equipo";
    inv.Cores = 4;
    return inv;
  };
  // StartAgent gives a pointer to a RunningAgent: a-> reaches its StopAndWait and Destroy, while
  // (*a)-> passes through its own arrow operator to the agent.
  auto a = StartAgent(cfg);
  ASSERT_TRUE(a);

  auto hello = NextHello();
  ASSERT_TRUE(hello);
  const nlohmann::json& h = hello->second;
  // The defaults given to value() differ from what is expected, so a field missing from the hello
  // fails like a wrong one.
  EXPECT_EQ(h.value("proto", 0), 1);
  EXPECT_EQ(h.value("key", ""), "sha256:" + Sha256Hex((*a)->key()));
  EXPECT_EQ((*a)->key().size(), 64u);
  EXPECT_EQ(h.value("ver", ""), "0.4.0");
  EXPECT_EQ(h.value("e2e", 0), 1);
  EXPECT_EQ(h.value("tag", ""), "tecnico-7");
  EXPECT_EQ(h.value("acct", ""), "cuenta-42");
  EXPECT_EQ(h.value("inst", ""), "2.43b");
  EXPECT_EQ(h.value("wol", 0), 1);
  // Direct connections are off: nothing of them is offered.
  EXPECT_FALSE(h.contains("p2p"));
  EXPECT_FALSE(h.contains("cands"));
  EXPECT_FALSE(h.contains("port"));

  const std::string id = NextWelcome();
  ASSERT_EQ(id.size(), 9u);
  // The double's line shows only that the welcome was sent. ID and Status are read after the
  // agent's own line, when it has taken the welcome in.
  ASSERT_TRUE(log_.WaitFor("conectado al servidor, ID=" + id));
  EXPECT_EQ((*a)->ID(), id);
  // No Orvane waits: "avail" without "on"; then the inventory at once.
  EXPECT_TRUE(central_.WaitFor("recv " + hello->first + " {\"t\":\"avail\"}"));
  auto inv = central_.WaitFor("recv " + hello->first + " {\"t\":\"inv\"");
  ASSERT_TRUE(inv);
  EXPECT_EQ(nlohmann::json::parse(SplitRecv(*inv).second)["inv"].value("host", ""), "equipo");
  EXPECT_EQ((*a)->Status(), "Strovin 0.4.0\n\nServidor: " + central_.Address() + "\nEstado: Conectado\nID: " + id +
                                "\nDisponible para conexiones: false");

  // An Orvane registers: "avail" with "on", and the status says so.
  int orvane = 0;
  (*a)->addWaiter(&orvane);
  (*a)->sendAvail();
  EXPECT_TRUE(central_.WaitFor("recv " + hello->first + " {\"t\":\"avail\",\"on\":true}"));
  EXPECT_NE((*a)->Status().find("\nDisponible para conexiones: true"), std::string::npos);

  // Pings every 30 seconds, the inventory again after 6 hours.
  ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 20s));  // the keep-alive task
  clock_.Advance(30 * kSecond);
  EXPECT_TRUE(central_.WaitFor("recv " + hello->first + " {\"t\":\"ping\"}"));
  ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 20s));
  // 21,600 s less the 30 already passed, so the clock stands exactly 6 hours after the session's
  // start. The single jump passes many ping times, and one ping is enough here.
  clock_.Advance(6 * 3600 * kSecond - 30 * kSecond);
  EXPECT_TRUE(central_.WaitFor("recv " + hello->first + " {\"t\":\"ping\"}"));
  EXPECT_TRUE(central_.WaitFor("recv " + hello->first + " {\"t\":\"inv\""));

  // The server drops the connection: disconnected, the ID stays, the error is shown.
  ASSERT_TRUE(central_.Command("drop " + id));
  // The colon matters: "conectado al servidor, ID=" does not match, so this text finds the lines
  // about a failed or ended session.
  ASSERT_TRUE(log_.WaitFor("servidor: "));
  WaitForTheLoopToWait();
  const std::string status = (*a)->Status();
  // rfind from position 0 tests for a prefix. The error text after it depends on how the
  // connection broke and is left open.
  EXPECT_EQ(status.rfind("Strovin 0.4.0\n\nServidor: " + central_.Address() + "\nEstado: Desconectado\nID: " + id +
                             "\nDisponible para conexiones: true\nÚltimo error: ",
                         0),
            0u)
      << status;
}

TEST_F(ControlSession, UnexpectedAnswerIsRetriedWithGrowingBackoff) {
  CentralDouble manual(true);
  ASSERT_TRUE(manual.Ok());
  agent::Config cfg = Base();
  cfg.Server = manual.Address();
  cfg.Fingerprint = manual.Pin();
  auto a = StartAgent(cfg);
  ASSERT_TRUE(a);

  // The wait doubles from 1 s and is capped: after 16 comes 30, not 32, and it stays there. Seven
  // waits lie between eight attempts, so the loop runs to attempt 7 and leaves before a wait that
  // has no entry.
  const std::uint64_t waits[] = {1, 2, 4, 8, 16, 30, 30};
  for (std::size_t attempt = 0; attempt <= std::size(waits); ++attempt) {
    auto line = manual.WaitFor("\"t\":\"hello\"");
    ASSERT_TRUE(line) << "attempt " << attempt;
    // Without a welcome there is no ID, so the command names the connection taken from the hello
    // line.
    ASSERT_TRUE(manual.Command("send " + SplitRecv(*line).first + " {\"t\":\"error\",\"error\":\"rate_limited\"}"));
    // LogSink keeps old lines and counts matches from the first one. Asking for match attempt + 1
    // keeps an earlier attempt's line from passing for this one.
    ASSERT_TRUE(log_.WaitFor("servidor: respuesta inesperada del servidor: error rate_limited", attempt + 1));
    if (attempt == 0) {
      WaitForTheLoopToWait();
      EXPECT_EQ((*a)->Status(), "Strovin 0.4.0\n\nServidor: " + manual.Address() +
                                    "\nEstado: Desconectado\nID: (sin asignar)\nDisponible para conexiones: false"
                                    "\nÚltimo error: respuesta inesperada del servidor: error rate_limited");
    }
    if (attempt == std::size(waits)) break;
    WaitForTheLoopToWait();
    // The steps of ExpectNextAttemptAfter are written out because that helper watches central_,
    // and this agent talks to manual.
    clock_.Advance(waits[attempt] * kSecond - 1);
    EXPECT_FALSE(manual.WaitFor("\"t\":\"hello\"", 200ms).has_value()) << "early attempt " << attempt + 1;
    WaitForTheLoopToWait();
    clock_.Advance(1);
  }
}

// A server's text with line ends and terminal escapes cannot end the log line early nor forge one.
TEST_F(ControlSession, ServerTextsReachTheLogWithTheirControlCharactersEscaped) {
  CentralDouble manual(true);
  ASSERT_TRUE(manual.Ok());
  agent::Config cfg = Base();
  cfg.Server = manual.Address();
  cfg.Fingerprint = manual.Pin();
  auto a = StartAgent(cfg);
  ASSERT_TRUE(a);
  auto line = manual.WaitFor("\"t\":\"hello\"");
  ASSERT_TRUE(line);
  // The doubled backslashes leave JSON escapes on the wire. The agent's parser turns them into a
  // real line end, tab, ESC, U+0085 and DEL, which is what the log has to cope with.
  ASSERT_TRUE(manual.Command("send " + SplitRecv(*line).first +
                             " {\"t\":\"error\",\"error\":\"x\\n2026/01/01 00:00:00 forjada\\r\\t\\u001b[2J\\u0085\\u007f fin ñ\"}"));
  auto logged = log_.WaitFor("servidor: respuesta inesperada del servidor: error x");
  ASSERT_TRUE(logged);
  EXPECT_EQ(*logged, "servidor: respuesta inesperada del servidor: error x\\n2026/01/01 00:00:00 forjada\\r\\t\\x1b[2J"
                     "\\u0085\\x7f fin ñ");
}

TEST_F(ControlSession, LongSessionResetsTheBackoff) {
  auto a = StartAgent(Base());
  ASSERT_TRUE(a);
  // Two short sessions let the back-off grow to 4 seconds.
  std::size_t sessions = 0;
  // The clock does not move during these sessions, so both last no time at all for the agent.
  // Their ends use up the 1 s and 2 s steps.
  for (std::uint64_t wait : {1, 2}) {
    ++sessions;
    ASSERT_TRUE(NextHello());
    const std::string id = NextWelcome();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(log_.WaitFor("conectado al servidor", sessions));
    ASSERT_TRUE(central_.Command("drop " + id));
    ASSERT_TRUE(log_.WaitFor("servidor: ", sessions));
    ExpectNextAttemptAfter(wait * kSecond);
  }
  ASSERT_TRUE(NextHello());
  const std::string id = NextWelcome();
  ASSERT_TRUE(log_.WaitFor("conectado al servidor", 3));
  ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 20s));  // the keep-alive task
  // 61 s of fake time make this session a long one. The ping awaited next shows that the agent has
  // acted on the new time before the connection is dropped.
  clock_.Advance(61 * kSecond);
  EXPECT_TRUE(central_.WaitFor("{\"t\":\"ping\"}"));
  ASSERT_TRUE(central_.Command("drop " + id));
  ASSERT_TRUE(log_.WaitFor("servidor: ", 3));
  // Without the reset this wait would be 4 s, and no attempt would follow after 1 s.
  ExpectNextAttemptAfter(1 * kSecond);
  ASSERT_TRUE(NextHello());
  EXPECT_EQ(NextWelcome(), id);  // same device key, same ID
}

TEST_F(ControlSession, ReplacedWaitsFiveMinutesAndOtherByesAreIgnored) {
  auto a = StartAgent(Base());
  ASSERT_TRUE(a);
  ASSERT_TRUE(NextHello());
  const std::string id = NextWelcome();
  ASSERT_TRUE(log_.WaitFor("conectado al servidor, ID=" + id));
  ASSERT_TRUE(central_.Command("send " + id + " {\"t\":\"bye\",\"error\":\"maintenance\"}"));
  // Both messages travel on one connection in this order, so when the "otra copia" line appears
  // the first bye has already been handled.
  ASSERT_TRUE(central_.Command("send " + id + " {\"t\":\"bye\",\"error\":\"replaced\"}"));
  ASSERT_TRUE(log_.WaitFor("servidor: otra copia"));
  EXPECT_EQ(log_.Count("servidor: "), 1u);  // the first bye did not end the session
  WaitForTheLoopToWait();
  const std::string status = (*a)->Status();
  EXPECT_NE(status.find("\nEstado: Desconectado\nID: " + id + "\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nÚltimo error: otra copia de Strovin con el ID de este equipo se conectó al servidor "
                        "(¿otra sesión de Windows abierta?)"),
            std::string::npos)
      << status;
  // The loop waits five minutes; the next drop then waits only the back-off of 2 seconds.
  ExpectNextAttemptAfter(5 * 60 * kSecond);
  ASSERT_TRUE(NextHello());
  EXPECT_EQ(NextWelcome(), id);
  ASSERT_TRUE(log_.WaitFor("conectado al servidor", 2));
  ASSERT_TRUE(central_.Command("drop " + id));
  ASSERT_TRUE(log_.WaitFor("servidor: ", 2));
  // The replaced session waited five minutes instead of 1 s, yet its end still moved the back-off
  // on from 1 to 2.
  ExpectNextAttemptAfter(2 * kSecond);
  EXPECT_TRUE(NextHello());
}

TEST_F(ControlSession, ReplacedWaitIsASetting) {
  agent::Config cfg = Base();
  cfg.ReplacedWait = std::chrono::seconds(7);
  auto a = StartAgent(cfg);
  ASSERT_TRUE(a);
  ASSERT_TRUE(NextHello());
  const std::string id = NextWelcome();
  ASSERT_TRUE(log_.WaitFor("conectado al servidor"));
  ASSERT_TRUE(central_.Command("send " + id + " {\"t\":\"bye\",\"error\":\"replaced\"}"));
  ASSERT_TRUE(log_.WaitFor("servidor: otra copia"));
  // The hello expected at 7 s could not come if the five-minute default were still in force.
  ExpectNextAttemptAfter(7 * kSecond);
  EXPECT_TRUE(NextHello());
}

TEST_F(ControlSession, SilenceEndsTheSessionDespitePings) {
  agent::Config cfg = Base();
  cfg.Timing.silence = std::chrono::milliseconds(2000);
  auto a = StartAgent(cfg);
  ASSERT_TRUE(a);
  auto hello = NextHello();
  ASSERT_TRUE(hello);
  ASSERT_TRUE(log_.WaitFor("conectado al servidor"));
  ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 20s));
  // This ping shows that the agent keeps sending. The clock is not moved again afterwards, so the
  // session ends without further fake time.
  clock_.Advance(30 * kSecond);
  EXPECT_TRUE(central_.WaitFor("recv " + hello->first + " {\"t\":\"ping\"}"));
  // The double never answers: the receive limit ends the session.
  auto ended = log_.WaitFor("servidor: ");
  ASSERT_TRUE(ended);
  // Tells the silence limit apart from a connection closed by the other side, which would also log
  // a "servidor: " line.
  EXPECT_NE(ended->find("timeout"), std::string::npos) << *ended;
  EXPECT_TRUE(central_.WaitFor("close " + hello->first));
  EXPECT_NE((*a)->Status().find("\nEstado: Desconectado\n"), std::string::npos);
}

TEST_F(ControlSession, DispatchesWhatTheServerSends) {
  // The service callbacks add from the agent's threads while the test waits, so the list is
  // guarded by the mutex. The callbacks share ownership of it.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    void Add(std::string e) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(std::move(e));
      cv.notify_all();
    }
    bool WaitCount(std::size_t n) {
      std::unique_lock<std::mutex> lock(mu);
      // Returns as soon as there are at least n events, or false after 20 s of real time. Surplus
      // events are caught by the exact size check at the end.
      return cv.wait_for(lock, 20s, [&] { return events.size() >= n; });
    }
  };
  auto seen = std::make_shared<Seen>();
  agent::Services services;
  services.checkUpdate = [seen](agent::Agent&, const std::string& upd) { seen->Add("upd " + upd); };
  services.serveIncoming = [seen](agent::Agent&, const wire::Msg& m, std::stop_token) {
    seen->Add("incoming " + m.SID + " " + std::to_string(m.E2E) + " " + std::to_string(m.P2P));
  };
  services.wake = [seen](agent::Agent&, const std::vector<std::string>& macs, std::stop_token) {
    seen->Add("wake " + (macs.empty() ? std::string() : macs[0]));
  };
  for (bool allowWake : {false, true}) {
    agent::Config cfg = Base();
    // A key of its own each round: a new ID.
    cfg.KeyFile = (root_.Path() / (allowWake ? "wake.key" : "nowake.key")).string();
    cfg.AllowWake = allowWake;
    auto a = StartAgent(cfg, services);
    ASSERT_TRUE(a);
    ASSERT_TRUE(NextHello());
    const std::string id = NextWelcome();
    // Events pile up over both rounds. The first gives 1 for the welcome and 2 more for "upd" and
    // "incoming", as its wake is refused: 3. The second starts at 3, reaches 4 with its welcome,
    // and gets 3 more with the wake: 7.
    ASSERT_TRUE(seen->WaitCount(allowWake ? 4 : 1));  // the welcome's (empty) upd
    for (const char* line : {"{\"t\":\"wake\",\"macs\":[\"00:1A:2B:3C:4D:5E\"]}", "{\"t\":\"nonsense\",\"id\":\"1\"}",
                             "{\"t\":\"welcome\",\"id\":\"999\"}", "{\"t\":\"upd\",\"upd\":\"2.44\"}",
                             "{\"t\":\"incoming\",\"sid\":\"s-9\",\"e2e\":1,\"p2p\":1}"}) {
      ASSERT_TRUE(central_.Command("send " + id + " " + line));
    }
    ASSERT_TRUE(seen->WaitCount(allowWake ? 7 : 3));
    EXPECT_EQ((*a)->ID(), id);  // a later welcome is ignored
    // Waits until Run has returned, so the log count below is final and the pipe name is free for
    // the next round.
    a.reset();
    EXPECT_EQ(log_.Count("servidor: "), allowWake ? 2u : 1u);  // only the stop ended each session
  }
  std::lock_guard<std::mutex> lock(seen->mu);
  const std::vector<std::string> want = {"upd ", "upd 2.44", "incoming s-9 1 1",
                                         "upd ", "wake 00:1A:2B:3C:4D:5E", "upd 2.44", "incoming s-9 1 1"};
  // Sorts a copy of the events in [from, to). Rounds are compared apart, 0 to 3 and 3 to 7, so an
  // event that lands in the wrong round still fails.
  auto sorted = [](std::vector<std::string> v, std::size_t from, std::size_t to) {
    std::sort(v.begin() + from, v.begin() + to);
    return std::vector<std::string>(v.begin() + from, v.begin() + to);
  };
  ASSERT_EQ(seen->events.size(), want.size());
  // Incoming and wake run on tasks of their own: their order against the rest is free.
  EXPECT_EQ(sorted(seen->events, 0, 3), sorted(want, 0, 3));
  EXPECT_EQ(sorted(seen->events, 3, 7), sorted(want, 3, 7));
}

TEST_F(ControlSession, StopEndsEveryTask) {
  // Taken before the agent exists. The double is a child process, so its threads are not in the
  // count.
  const std::size_t before = ThreadCount();
  agent::Services services;
  auto started = std::make_shared<std::atomic<int>>(0);
  // A pipe client and an incoming session that would run until the agent stops.
  services.servePipe = [started](agent::Agent&, wire::Stream& client, std::stop_token) {
    ++*started;
    std::uint8_t b[16];
    // Only a read error ends this loop, so the stop has to break the client's read.
    while (!client.Read(b).err) {
    }
  };
  services.serveIncoming = [started](agent::Agent&, const wire::Msg&, std::stop_token stop) {
    ++*started;
    // With no deadline, the stop token is the only way out of this wait.
    agent::WaitUntil(win::ClockCondition::kNoDeadline, stop);
  };
  agent::Config cfg = Base();
  auto a = StartAgent(cfg, services);
  ASSERT_TRUE(a);
  ASSERT_TRUE(NextHello());
  const std::string id = NextWelcome();
  // The pipe has to be listening before the client connects to it.
  ASSERT_TRUE(log_.WaitFor("escuchando en \\\\.\\pipe\\StrovinControlTest, servidor " + central_.Address()));
  ASSERT_TRUE(log_.WaitFor("conectado al servidor"));
  std::unique_ptr<win::PipeConnection> client;
  ASSERT_EQ(win::ConnectPipe(cfg.IPCAddr, client), win::ERROR_SUCCESS);
  ASSERT_TRUE(central_.Command("send " + id + " {\"t\":\"incoming\",\"sid\":\"s-1\"}"));
  // Up to 20 s for both tasks to be inside their services. A stop before that would not show that
  // running ones are ended.
  for (int i = 0; i < 2000 && started->load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started->load(), 2);

  auto result = a->StopAndWait();
  ASSERT_TRUE(result.has_value()) << "Run did not return";
  // The outer value says whether Run returned in time, the inner one whether it returned an error.
  // A requested stop counts as no error.
  EXPECT_FALSE(*result);
  EXPECT_TRUE(central_.WaitFor("close "));
  // The result was already taken, so this finds no valid future and just releases the agent. The
  // threads are counted only after that.
  a->Destroy();
  EXPECT_TRUE(ThreadsBackTo(before));
  // No reconnection after the stop, however far the clock goes.
  clock_.Advance(3600 * kSecond);
  EXPECT_FALSE(central_.WaitFor("\"t\":\"hello\"", 300ms).has_value());
}

TEST_F(ControlSession, StopWhileWaitingForTheWelcomeEndsAtOnce) {
  CentralDouble manual(true);  // answers no hello
  ASSERT_TRUE(manual.Ok());
  agent::Config cfg = Base();
  cfg.Server = manual.Address();
  cfg.Fingerprint = manual.Pin();
  // Ten minutes is far beyond the 20 s StopAndWait allows, so the test passes only if the stop
  // itself cuts the wait short.
  cfg.Timing.welcome = std::chrono::minutes(10);
  auto a = StartAgent(cfg);
  ASSERT_TRUE(a);
  auto hello = manual.WaitFor("\"t\":\"hello\"");
  ASSERT_TRUE(hello);
  ASSERT_TRUE(a->StopAndWait().has_value()) << "Run still waits for the welcome";
  EXPECT_TRUE(manual.WaitFor("close " + SplitRecv(*hello).first));
}

TEST_F(ControlSession, DialFailuresAreKeptAsTheLastError) {
  // A loopback listener that accepts TCP and never speaks TLS.
  int silentPort = 0;
  const int silent = wiretest::ListenLoopback(4, silentPort);
  ASSERT_GE(silent, 0);
  const std::string silentAddr = "127.0.0.1:" + std::to_string(silentPort);

  struct Case {
    const char* what;
    std::string server, pin, error;
  } cases[] = {
      {"wrong pin", central_.Address(), std::string(64, 'f'), "la huella del certificado del servidor no coincide"},
      {"no TLS answer", silentAddr, central_.Pin(), "i/o timeout"},
      {"refused", "127.0.0.1:1", central_.Pin(), "dial tcp 127.0.0.1:1: connect: "},
  };
  for (const Case& c : cases) {
    // A log for each case: in a shared one, the wait for "servidor: " would be met at once by the
    // line of the case before.
    LogSink log;
    agent::Config cfg = Base();
    cfg.Server = c.server;
    cfg.Fingerprint = c.pin;
    cfg.Logger = log.Func();
    // Keeps the listener that never answers from holding the test up.
    cfg.Timing.handshake = std::chrono::milliseconds(300);
    auto a = StartAgent(cfg);
    ASSERT_TRUE(a);
    ASSERT_TRUE(log.WaitFor("servidor: ")) << c.what;
    WaitForTheLoopToWait();
    const std::string status = (*a)->Status();
    // The text after the last line end. Without any, rfind gives npos, adding 1 wraps to 0, and
    // the whole status is taken.
    const std::string lastLine = status.substr(status.rfind('\n') + 1);
    EXPECT_EQ(lastLine.rfind("Último error: ", 0), 0u) << c.what << ": " << status;
    EXPECT_NE(lastLine.find(c.error), std::string::npos) << c.what << ": " << status;
    EXPECT_NE(status.find("\nEstado: Desconectado\n"), std::string::npos) << c.what;
    // Besides freeing the pipe name, this removes the old loop's timed waiter, which the next case
    // would otherwise take for its own.
    a.reset();
  }
  ::close(silent);
}

TEST_F(ControlSession, StopDuringTheBackoffEndsTheLoopAtOnce) {
  agent::Config cfg = Base();
  cfg.Server = "127.0.0.1:1";  // nothing listens: every attempt fails at once
  const std::size_t before = ThreadCount();
  auto a = StartAgent(cfg);
  ASSERT_TRUE(a);
  ASSERT_TRUE(log_.WaitFor("servidor: dial tcp 127.0.0.1:1: "));
  // The stop must find the loop inside its back-off. The clock then stays still, so only the stop
  // can end that wait.
  WaitForTheLoopToWait();
  ASSERT_TRUE(a->StopAndWait().has_value());
  a->Destroy();
  // Still the one line of the failed dial: the stop neither logs an error of its own nor lets
  // another attempt start.
  EXPECT_EQ(log_.Count("servidor: "), 1u);
  EXPECT_TRUE(ThreadsBackTo(before));
}

}  // namespace
