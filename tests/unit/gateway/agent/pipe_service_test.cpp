// The pipe service with a scripted Orvane on the real pipe and the central-server double: standby
// registrations and "avail", the settings list, session notes and password-lock reports.
#include <nlohmann/json.hpp>

#include "tests/unit/gateway/agent/session_test_support.h"

namespace {

using namespace sessiontest;

constexpr std::uint64_t kHour = 3600 * 1000;

class PipeService : public ConnectedAgentTest {
 protected:
  PipeService() : ConnectedAgentTest("StrovinPipeServiceTest", false) {}

  std::unique_ptr<RunningAgent> StartConnected(agent::Config cfg) {
    auto running = ConnectedAgentTest::StartConnected(std::move(cfg));
    // The welcome's own "avail": no Orvane waits yet.
    if (running) {
      EXPECT_TRUE(central_.WaitFor("recv " + ctrl_ + " {\"t\":\"avail\"}"));
    }
    return running;
  }

  // The next report of that kind on the control connection, parsed.
  nlohmann::json NextReport(const std::string& kind) {
    auto line = central_.WaitFor("recv " + ctrl_ + " {\"t\":\"" + kind + "\"");
    if (!line) return nullptr;
    return nlohmann::json::parse(SplitRecv(*line).second);
  }
};

TEST_F(PipeService, StandbyRegistrationsDriveAvail) {
  agent::Config cfg = Base();
  auto a = StartConnected(cfg);
  ASSERT_TRUE(a);
  Orvane first(cfg.IPCAddr), second(cfg.IPCAddr);
  ASSERT_TRUE(first.Ok() && second.Ok());

  // Malformed ports leave the conversation unregistered; the settings answer orders the records.
  ASSERT_TRUE(first.Send(ipc::IpcHello, "Halvek/1 Orvane 2.4"));
  for (const char* bad : {"0", "65536", "59x0", "", "-5900"}) ASSERT_TRUE(first.Var(agent::kVarVNCConnectPort, bad));
  ASSERT_TRUE(first.Var(agent::kVarHostMode, "1"));
  ASSERT_TRUE(first.Send(ipc::IpcGetSettings));
  ASSERT_TRUE(first.ReadVars());
  EXPECT_FALSE((*a)->anyWaiting());
  EXPECT_EQ((*a)->waitingPort(), 0);

  // One, two, one leaves, none.
  ASSERT_TRUE(first.Var(agent::kVarVNCConnectPort, " 5900 "));
  EXPECT_EQ(NextReport("avail").value("on", false), true);
  EXPECT_EQ((*a)->waitingPort(), 5900);
  ASSERT_TRUE(second.Var(agent::kVarVNCConnectPort, "5901"));
  EXPECT_EQ(NextReport("avail").value("on", false), true);
  EXPECT_EQ((*a)->waitingPort(), 5901);
  ASSERT_TRUE(second.Send(ipc::IpcClose, ipc::kCloseTag));
  EXPECT_EQ(NextReport("avail").value("on", false), true);
  EXPECT_EQ((*a)->waitingPort(), 5900);  // the one still waiting keeps its own port
  first.Close();                         // Orvane went away without IpcClose
  nlohmann::json last = NextReport("avail");
  ASSERT_TRUE(last.is_object());
  EXPECT_FALSE(last.contains("on"));
  EXPECT_EQ((*a)->waitingPort(), 0);
  EXPECT_EQ(log_.Count("no habla Halvek IPC"), 0u);

  // A one-shot conversation changes nothing: the next "avail" is the new registration's.
  Orvane oneShot(cfg.IPCAddr);
  ASSERT_TRUE(oneShot.Send(ipc::IpcClose, ipc::kCloseTag));
  EXPECT_FALSE(oneShot.Read());  // the gateway closed it
  Orvane again(cfg.IPCAddr);
  ASSERT_TRUE(again.Var(agent::kVarVNCConnectPort, "5902"));
  EXPECT_EQ(NextReport("avail").value("on", false), true);
}

TEST_F(PipeService, SettingsListBeforeAndAfterTheWelcome) {
  // No server answers: no ID yet.
  agent::Config offline = Base();
  offline.Server = "127.0.0.1:9";
  offline.IPCAddr = "\\\\.\\pipe\\StrovinPipeServiceOffline";
  auto made = agent::Agent::New(offline, RealServices());
  ASSERT_TRUE(made);
  {
    RunningAgent a(std::move(made).value());
    ASSERT_TRUE(log_.WaitFor("escuchando en"));
    Orvane o(offline.IPCAddr);
    ASSERT_TRUE(o.Ok());
    // Another protocol only warns; an unknown record is skipped.
    ASSERT_TRUE(o.Send(ipc::IpcHello, "Fennik \"2\"\n"));
    ASSERT_TRUE(o.Send(-1999, "ignored"));
    ASSERT_TRUE(o.Send(ipc::IpcGetSettings));
    EXPECT_EQ(o.ReadVars(), (ipc::VarList{{"ClientID", ""}, {"NumericID", "0"}, {"Version", "Strovin 0.4.0"},
                                          {"Protocol", "1"}}));
    EXPECT_TRUE(log_.WaitFor("aviso: la app no habla Halvek IPC (\"Fennik \\\"2\\\"\\n\"); ¿Orvane de otra versión?"));
    // Reports while disconnected are dropped with their lines.
    ASSERT_TRUE(o.Var(agent::kVarHalvekNote, "123456789\thola"));
    EXPECT_TRUE(log_.WaitFor("nota de la sesión con 123456789: sin conexión con el servidor, no se guardó"));
    ASSERT_TRUE(o.Var(agent::kVarHalvekAuthLock, "3"));
    EXPECT_TRUE(log_.WaitFor("Orvane bloqueó los intentos de contraseña por 3 min (demasiados fallos)"));
  }

  auto a = StartConnected(Base());
  ASSERT_TRUE(a);
  Orvane o(Base().IPCAddr);
  ASSERT_TRUE(o.Send(ipc::IpcGetSettings));
  EXPECT_EQ(o.ReadVars(),
            (ipc::VarList{{"ClientID", id_}, {"NumericID", id_}, {"Version", "Strovin 0.4.0"}, {"Protocol", "1"}}));
}

// The note a line of at most 4096 bytes can carry: whole characters, each with its escaped size.
std::string ExpectedNote(const std::vector<std::pair<std::string, std::size_t>>& chars, std::size_t overhead) {
  std::string note;
  std::size_t line = overhead, bytes = 0;
  for (const auto& [c, escaped] : chars) {
    if (bytes + c.size() > 4000 || line + escaped > 4096) break;
    note += c;
    bytes += c.size();
    line += escaped;
  }
  return note;
}

TEST_F(PipeService, NotesGoToTheServerWithTheirSession) {
  auto a = StartConnected(Base());
  ASSERT_TRUE(a);
  Orvane o(Base().IPCAddr);
  ASSERT_TRUE(o.Ok());
  (*a)->recordOutgoing("123456789", "sesion-a");

  clock_.Advance(23 * kHour);
  ASSERT_TRUE(o.Var(agent::kVarHalvekNote, " # 123 456 789 \t  hola\xff\xfe mundo  "));
  nlohmann::json n = NextReport("note");
  EXPECT_EQ(n, nlohmann::json::parse(R"({"t":"note","to":"123456789","sid":"sesion-a","note":"hola? mundo"})"));
  EXPECT_TRUE(log_.WaitFor("nota de la sesión con 123456789 enviada al servidor"));

  // Ignored: no tab, an invalid ID, an empty text. The next note seen is the valid one after them.
  clock_.Advance(2 * kHour);
  for (const char* ignored : {"123456789 sin tabulador", "12a\tnota", "1234567890123\tnota", "123456789\t  \t "}) {
    ASSERT_TRUE(o.Var(agent::kVarHalvekNote, ignored));
  }
  ASSERT_TRUE(o.Var(agent::kVarHalvekNote, "123456789\ttarde"));
  n = NextReport("note");
  EXPECT_EQ(n, nlohmann::json::parse(R"({"t":"note","to":"123456789","note":"tarde"})"));  // 25 h: no sid

  // Long notes: at most 4000 bytes and a line of at most 4096, cut between characters.
  const std::size_t overhead = std::string(R"({"t":"note","to":"123456789","note":""})").size() + 1;
  struct Case {
    const char* what;
    std::string unit;  // repeated
    std::vector<std::pair<std::string, std::size_t>> chars;
  } cases[] = {
      {"ascii", "a", {{"a", 1}}},
      {"three-byte characters", "\xe2\x82\xac", {{"\xe2\x82\xac", 3}}},
      {"escaped and two-byte characters", "\xc3\xa9<", {{"\xc3\xa9", 2}, {"<", 6}}},
      {"quotes and four-byte characters", "\"\xf0\x9f\x98\x80", {{"\"", 2}, {"\xf0\x9f\x98\x80", 4}}},
  };
  for (const Case& c : cases) {
    std::string text;
    std::vector<std::pair<std::string, std::size_t>> chars;
    while (text.size() < 5000) {
      text += c.unit;
      chars.insert(chars.end(), c.chars.begin(), c.chars.end());
    }
    ASSERT_TRUE(o.Var(agent::kVarHalvekNote, "123456789\t" + text));
    auto line = central_.WaitFor("recv " + ctrl_ + " {\"t\":\"note\"");
    ASSERT_TRUE(line) << c.what;
    const std::string sent = SplitRecv(*line).second;
    EXPECT_LE(sent.size() + 1, 4096u) << c.what;
    const std::string want = ExpectedNote(chars, overhead);
    EXPECT_EQ(nlohmann::json::parse(sent).value("note", ""), want) << c.what;
    EXPECT_LT(want.size(), text.size()) << c.what;
  }
  // The double read every line: none was too long for it.
  EXPECT_FALSE(central_.WaitFor("line too long", 200ms).has_value());
}

TEST_F(PipeService, PasswordLockReports) {
  auto a = StartConnected(Base());
  ASSERT_TRUE(a);
  Orvane o(Base().IPCAddr);
  ASSERT_TRUE(o.Ok());
  struct Case {
    const char* value;
    std::int64_t dur;  // 0: nothing is sent
  } cases[] = {{"0", 0}, {"", 0}, {"diez", 0}, {"-3", 0}, {" 5 ", 300000}, {"90", 3600000}, {"60", 3600000}};
  for (const Case& c : cases) {
    ASSERT_TRUE(o.Var(agent::kVarHalvekAuthLock, c.value));
    if (c.dur == 0) continue;
    // The next report is this one: the ignored values before it sent nothing.
    EXPECT_EQ(NextReport("authlock"), (nlohmann::json{{"t", "authlock"}, {"dur", c.dur}})) << c.value;
  }
  EXPECT_EQ(log_.Count("Orvane bloqueó los intentos de contraseña por 60 min (demasiados fallos)"), 2u);
  EXPECT_EQ(log_.Count("Orvane bloqueó los intentos de contraseña por 5 min (demasiados fallos)"), 1u);
  EXPECT_EQ(log_.Count("bloqueó"), 3u);
}

}  // namespace
