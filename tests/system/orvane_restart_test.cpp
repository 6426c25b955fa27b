// A restart with reconnection end to end on loopback: the technician's viewer asks the served Orvane
// (a service child) to restart, the restart is recorded, the process ends and is started again as
// the service would, and the viewer's countdown reconnects once with the one-time code. The code
// then fails a second time, as do an expired one and one in a planted record.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/ReconnectCode.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/support/VncAuthHandshake.h"
#include "tests/system/Announcement.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/ReconnectWait.h"
#include "vncviewer/VNCviewerApp.h"
#include "vncviewer/ViewerWindows.h"
#include "win/core/Clock.h"
#include "rfb/vncauth.h"
#include "win/sys/Power.h"
#include "win/sys/ProcessList.h"
#include "win/sys/RegKey.h"
#include "win/sys/Services.h"
#include "win/sys/Sessions.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace {

namespace fs = std::filesystem;
using peers::Millis;
using testsupport::Admission;

// Polls cond every 20 ms of real time, at most limit.
template <class F>
bool Eventually(F cond, Millis limit = Millis(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(Millis(20));
  }
  return true;
}

class Machine {
 public:
  Machine() : port_(peers::FreeLoopbackPort()) {
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directories(dir_.File("home"));
    ::setenv("HALVEK_ROOT", dir_.File("root").c_str(), 1);
  }
  ~Machine() { ::unsetenv("HALVEK_ROOT"); }
  std::string Home() const { return dir_.File("home"); }
  // The same port at every start, as a restarted machine listens again where it did.
  std::vector<std::string> Env() const {
    return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir_.File("root"), "HOME=" + dir_.File("home"), "XDG_CONFIG_HOME=", "DISPLAY=",
            "HALVEK_PORT_BASE=" + std::to_string(port_)};
  }
  // The service's part: the served Orvane in the active session, as a service child.
  std::unique_ptr<peers::Process> StartServiceChild(systemtest::Served& served) {
    auto p = std::make_unique<peers::Process>(std::vector<std::string>{HALVEK_ORVANE, "-servicechild"}, Env());
    std::optional<systemtest::Served> s = systemtest::ReadAnnouncement(*p);
    if (s) served = *s;
    return s ? std::move(p) : nullptr;
  }

 private:
  peers::TempDir dir_;
  int port_;
};

std::string LabelText() {
  const win::HWND w = ReconnectWaitWindow();
  const win::HWND label = w == nullptr ? nullptr : win::GetWindow(w, win::GW_CHILD);
  char text[600] = {};
  if (label != nullptr) win::GetWindowText(label, text, sizeof text);
  return text;
}

// Closes the sessions' frames and waits for the countdown's thread, which hosts the reconnected
// one; the clock moves meanwhile, as waits in a session's end are measured on it.
bool EndSessions(VNCviewerApp32& app, win::FakeClock& clock) {
  for (int slot = 0; slot < VNCviewerApp::kMaxConnections; ++slot)
    if (ClientConnection* c = app.ConnectionAt(slot); c != nullptr && c->FrameWindow() != nullptr)
      win::PostMessage(c->FrameWindow(), win::WM_CLOSE, 0, 0);
  for (int i = 0; i < 300; ++i) {
    if (WaitReconnectThreads(100)) return true;
    clock.Advance(100);
  }
  return false;
}

std::string CodeFile() { return reconnectcode::DataFolder() + "/reconnect/" + reconnectcode::kFileName; }

TEST(OrvaneRestart, TheCountdownReconnectsOnceWithTheOneTimeCode) {
  Machine machine;
  win::MessageBoxScript boxes;  // any box is answered, never waited on
  boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
  win::FakeClock clock(1'000'000);
  win::ScopedClock scoped(clock);

  systemtest::Served served;
  std::unique_ptr<peers::Process> orvane = machine.StartServiceChild(served);
  ASSERT_NE(orvane, nullptr);
  const int port = std::stoi(served.port);

  ViewerAppShell shell;
  shell.reconnectAttempt = [] { return IsReconnectAttemptRunning(); };
  VNCviewerApp32 app(nullptr, shell);
  app.DefaultOptions().password = served.password;
  std::thread session([&] {
    if (app.NewConnection("127.0.0.1", port)) RunSessionMessageLoop();
  });
  ASSERT_TRUE(Eventually([&] { return app.ConnectionAt(0) != nullptr && app.ConnectionAt(0)->Running(); }));
  ClientConnection* old = app.ConnectionAt(0);
  app.DefaultOptions().password.clear();
  ASSERT_TRUE(old->SendRestart(false));

  // The answer starts the countdown; the served side records the restart after its pause.
  ASSERT_TRUE(Eventually([] { return ReconnectWaitWindow() != nullptr; }));
  EXPECT_TRUE(Eventually([] { return LabelText().find("(20:00)") != std::string::npos; })) << LabelText();
  EXPECT_TRUE(IsReconnectWaitFor(old));
  ASSERT_TRUE(Eventually([] { return win::RecordedPowerActions() == std::vector<std::string>{"reboot"}; }));
  ASSERT_TRUE(fs::exists(CodeFile()));

  // No attempt while the old session is open, even after 30 seconds.
  for (int i = 0; i < 30; ++i) clock.Advance(1000);
  EXPECT_TRUE(Eventually([] { return LabelText().find("(19:30)") != std::string::npos; })) << LabelText();
  EXPECT_EQ(app.ConnectionCount(), 1);

  // The machine goes down with its program; the service starts it again.
  orvane->Stop();
  orvane.reset();
  session.join();
  ASSERT_TRUE(Eventually([&] { return app.ConnectionCount() == 0; }));
  EXPECT_FALSE(IsReconnectWaitFor(old));
  orvane = machine.StartServiceChild(served);
  ASSERT_NE(orvane, nullptr);
  ASSERT_EQ(std::stoi(served.port), port);

  // Attempts come 10 seconds after the end; the first one gets in with the code.
  for (int i = 0; i < 9; ++i) clock.Advance(1000);
  std::this_thread::sleep_for(Millis(200));
  EXPECT_EQ(app.ConnectionCount(), 0) << "not before 10 seconds";
  bool connected = false;
  for (int i = 0; i < 30 && !connected; ++i) {
    clock.Advance(1000);
    connected = Eventually([&] { return app.ConnectionCount() == 1 && ReconnectWaitWindow() == nullptr; }, Millis(2000));
  }
  ASSERT_TRUE(connected) << orvane->Output(peers::Stream::kErr);
  ASSERT_TRUE(Eventually([&] { return app.ConnectionAt(0) != nullptr && app.ConnectionAt(0)->Running(); }));
  EXPECT_FALSE(fs::exists(CodeFile())) << "the code works once";
  EXPECT_TRUE(app.DefaultOptions().password.empty());
  EXPECT_TRUE(boxes.Records().empty());

  ASSERT_TRUE(EndSessions(app, clock));
  EXPECT_EQ(orvane->Stop(), 0);
}

// Outside the service the program comes back at the next log-in through a one-shot autostart entry
// of the session; the next start takes it away again.
TEST(OrvaneRestart, OutsideTheServiceAnAutostartEntryBringsTheProgramBackOnce) {
  Machine machine;
  win::MessageBoxScript boxes;
  boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
  win::FakeClock clock(1'000'000);
  win::ScopedClock scoped(clock);
  const fs::path entry = fs::path(machine.Home()) / ".config" / "autostart" / "halvek-reconectar.desktop";

  auto orvane = std::make_unique<peers::Process>(std::vector<std::string>{HALVEK_ORVANE}, machine.Env());
  std::optional<systemtest::Served> served = systemtest::ReadAnnouncement(*orvane);
  ASSERT_TRUE(served);
  ViewerAppShell shell;
  shell.reconnectAttempt = [] { return IsReconnectAttemptRunning(); };
  VNCviewerApp32 app(nullptr, shell);
  app.DefaultOptions().password = served->password;
  std::thread session([&] {
    if (app.NewConnection("127.0.0.1", std::stoi(served->port))) RunSessionMessageLoop();
  });
  ASSERT_TRUE(Eventually([&] { return app.ConnectionAt(0) != nullptr && app.ConnectionAt(0)->Running(); }));
  ASSERT_TRUE(app.ConnectionAt(0)->SendRestart(false));
  ASSERT_TRUE(Eventually([&] { return fs::exists(entry); })) << orvane->Output(peers::Stream::kErr);
  std::ifstream in(entry);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[Desktop Entry]");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Type=Application"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Exec=\"" + std::string(HALVEK_ORVANE) + "\""), lines.end());
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  orvane->Stop();
  orvane.reset();
  session.join();
  ASSERT_TRUE(EndSessions(app, clock));
  ASSERT_TRUE(fs::exists(entry)) << "the entry waits for the next start";
  orvane = std::make_unique<peers::Process>(std::vector<std::string>{HALVEK_ORVANE}, machine.Env());
  ASSERT_TRUE(systemtest::ReadAnnouncement(*orvane));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(orvane->Stop(), 0);
}

TEST(OrvaneRestart, UsedExpiredAndPlantedCodesFail) {
  Machine machine;
  systemtest::Served served;
  std::unique_ptr<peers::Process> orvane = machine.StartServiceChild(served);
  ASSERT_NE(orvane, nullptr);
  const int port = std::stoi(served.port);

  std::string code;
  ASSERT_TRUE(reconnectcode::MakeReconnectCode(code));
  ASSERT_TRUE(reconnectcode::StoreReconnectCode(code));
  EXPECT_EQ(testsupport::VncAuthHandshake(port, code), Admission::kAccepted);
  EXPECT_EQ(testsupport::VncAuthHandshake(port, code), Admission::kWrongPassword) << "a second use";

  // Written 21 minutes ago.
  const std::int64_t past = std::int64_t(std::time(nullptr)) - 21 * 60;
  reconnectcode::SetReconnectClockForTesting([past] { return past; });
  ASSERT_TRUE(reconnectcode::StoreReconnectCode(code));
  reconnectcode::SetReconnectClockForTesting(nullptr);
  EXPECT_EQ(testsupport::VncAuthHandshake(port, code), Admission::kWrongPassword) << "expired";
  EXPECT_FALSE(fs::exists(CodeFile())) << "an expired record is deleted";

  // Records the service's account does not hold alone are not read.
  ASSERT_TRUE(reconnectcode::StoreReconnectCode(code));
  ASSERT_EQ(chmod(CodeFile().c_str(), 0644), 0);
  EXPECT_EQ(testsupport::VncAuthHandshake(port, code), Admission::kWrongPassword) << "readable by others";
  ASSERT_EQ(chmod(CodeFile().c_str(), 0600), 0);
  ASSERT_EQ(chown(CodeFile().c_str(), 65534, 65534), 0);
  EXPECT_EQ(testsupport::VncAuthHandshake(port, code), Admission::kWrongPassword) << "another account's";
  EXPECT_TRUE(fs::exists(CodeFile())) << "a planted record is left alone";
  // The same record once it is the service's own again: what failed was the owner alone.
  ASSERT_EQ(chown(CodeFile().c_str(), 0, 0), 0);
  EXPECT_EQ(testsupport::VncAuthHandshake(port, code), Admission::kAccepted);
  EXPECT_EQ(orvane->Stop(), 0);
}

// The service's child in the session (other than notPid), or 0 after 30 s.
win::DWORD ServiceChild(win::DWORD session, win::DWORD notPid = 0) {
  for (int i = 0; i < 600; ++i) {
    win::ServiceInfo info;
    const win::DWORD service = win::OpenSupervisor()->Query("Orvane", info) == 0 ? info.pid : 0;
    for (const win::ProcessEntry& e : win::EnumProcesses()) {
      win::DWORD where = 0;
      if (service == 0 || e.parentPid != service || e.pid == notPid) continue;
      if (win::ProcessIdToSessionId(e.pid, &where) && where == session) return e.pid;
    }
    std::this_thread::sleep_for(Millis(50));
  }
  return 0;
}

// The whole road under the layer's supervisor: unattended access on, the service's copy in the
// console session restarts the machine, ends, is started again by the service, and the countdown's
// attempt gets in with the code.
TEST(OrvaneRestart, UnderTheServiceTheCopyComesBackAndTheCodeAdmitsOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the service and its child run as the machine's account";
  constexpr win::DWORD kSession = 61;
  peers::TempDir dir;
  const std::string root = dir.File("root");
  fs::create_directories(root);
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(root, fs::perms(0755));
  const int port = peers::FreeLoopbackPort();
  ::setenv("HALVEK_ROOT", root.c_str(), 1);
  ::setenv("HALVEK_SERVICE_MANAGER", "supervisor", 1);
  ::setenv("HALVEK_PORT_BASE", std::to_string(port).c_str(), 1);
  struct Cleanup {
    ~Cleanup() {
      win::ServiceInfo info;
      if (auto m = win::OpenSupervisor(); m->Query("Orvane", info) == 0 && info.pid != 0) {
        for (const win::ProcessEntry& e : win::EnumProcesses())
          if (e.parentPid == info.pid) kill(static_cast<pid_t>(e.pid), SIGKILL);
        kill(static_cast<pid_t>(info.pid), SIGKILL);
      }
      ::unsetenv("HALVEK_PORT_BASE");
      ::unsetenv("HALVEK_SERVICE_MANAGER");
      ::unsetenv("HALVEK_ROOT");
    }
  } cleanup;
  win::SessionTable table;
  table.console = kSession;
  table.sessions = {{kSession, false, 0, ""}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
  {
    std::uint8_t stored[rfb::StoredPasswordSize];
    rfb::EncryptStoredPassword("secret", stored);
    win::RegKey key;
    ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, "Software\\Orvane"), 0);
    ASSERT_EQ(key.SetBinary("Password", stored, sizeof stored), 0);
    ASSERT_EQ(key.SetDword("UseHostMode", 1), 0);
  }
  const std::vector<std::string> env = {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + root, "HALVEK_SERVICE_MANAGER=supervisor",
                                        "HALVEK_PORT_BASE=" + std::to_string(port), "HALVEK_AUTOMATION=1",
                                        "DISPLAY=", "LANG=C"};
  // A safe-mode restart left its boot option and marker; this is a normal boot.
  ASSERT_TRUE(win::SetBootOption("safeboot", "network"));
  const std::string marker = reconnectcode::DataFolder() + "/modo-seguro.dat";
  std::ofstream(marker).close();
  ASSERT_EQ(peers::Run({HALVEK_ORVANE, "-halveksvc", "on"}, env, Millis(60000)).exitCode, 0);
  const win::DWORD first = ServiceChild(kSession);
  EXPECT_TRUE(Eventually([&] { return win::BootOption("safeboot").empty() && !fs::exists(marker); }))
      << "the service's start cleans up after safe mode";
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(Eventually([&] { return testsupport::VncAuthHandshake(port, "secret") == Admission::kAccepted; },
                         Millis(30000)));

  win::MessageBoxScript boxes;
  boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
  win::FakeClock clock(1'000'000);
  win::ScopedClock scoped(clock);
  ViewerAppShell shell;
  shell.reconnectAttempt = [] { return IsReconnectAttemptRunning(); };
  VNCviewerApp32 app(nullptr, shell);
  app.DefaultOptions().password = "secret";
  std::thread session([&] {
    if (app.NewConnection("127.0.0.1", port)) RunSessionMessageLoop();
  });
  ASSERT_TRUE(Eventually([&] { return app.ConnectionAt(0) != nullptr && app.ConnectionAt(0)->Running(); }));
  app.DefaultOptions().password.clear();
  ASSERT_TRUE(app.ConnectionAt(0)->SendRestart(false));
  ASSERT_TRUE(Eventually([] { return ReconnectWaitWindow() != nullptr; }));
  ASSERT_TRUE(Eventually([] { return win::RecordedPowerActions() == std::vector<std::string>{"reboot"}; }));

  // The copy ends with the machine; the service starts another in the session.
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  session.join();
  const win::DWORD second = ServiceChild(kSession, first);
  ASSERT_NE(second, 0u);
  bool connected = false;
  const auto reconnected = [&] { return app.ConnectionCount() == 1 && ReconnectWaitWindow() == nullptr; };
  for (int i = 0; i < 120 && !connected; ++i) {
    // Each second is waited for on the countdown's label; an attempt it starts, to its end.
    const std::string before = LabelText();
    clock.Advance(1000);
    Eventually([&] { return LabelText() != before || IsReconnectAttemptRunning() || reconnected(); }, Millis(1000));
    connected = Eventually([&] { return reconnected() || !IsReconnectAttemptRunning(); }) && reconnected();
  }
  ASSERT_TRUE(connected);
  EXPECT_FALSE(fs::exists(CodeFile())) << "the code works once";
  EXPECT_TRUE(boxes.Records().empty());
  ASSERT_TRUE(EndSessions(app, clock));
  EXPECT_EQ(peers::Run({HALVEK_ORVANE, "-halveksvc", "off"}, env, Millis(60000)).exitCode, 0);
}

}  // namespace
