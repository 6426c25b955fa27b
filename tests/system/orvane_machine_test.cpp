// Root and a user on one machine with their default folders, as installed: a private mount namespace
// with empty tmpfs over the system folder and over a test account's home, the account made for the
// test. The user's Orvane turns unattended access on through a pkexec stand-in (a refusal first), the
// service's copy takes the user's settings, and the user's own Orvane started beside it hands over.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rfb/vncauth.h"
#include "tests/peers/support/Process.h"
#include "tests/system/ProgramAutomation.h"
#include "tests/support/CentralDouble.h"
#include "tests/support/VncAuthHandshake.h"
#include "tests/system/MachineSupport.h"
#include "win/core/RootFolder.h"
#include "win/sys/ProcessList.h"
#include "win/sys/RegKey.h"
#include "win/sys/Services.h"
#include "win/sys/Sessions.h"
#include "win/sys/Tokens.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RemoteWindows.h"
#include "win/ui/Window.h"

namespace {

using systest::ConnectTo;
using systest::WaitForBox;

using nlohmann::json;
using peers::Millis;
using machinetest::Machine;

constexpr win::DWORD kSession = 61;  // the account's session, in the namespace's own table
constexpr char kPassword[] = "secret12";

win::ServiceInfo QueryService() {
  win::ServiceInfo info;
  if (win::OpenSupervisor()->Query("Orvane", info) != 0) info.state = 0;
  return info;
}

bool WaitForServiceState(win::DWORD state) {
  for (int i = 0; i < 600; ++i) {
    if (QueryService().state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The service's copy of the program now (a child of the service named Orvane), 0 when none.
win::DWORD CurrentCopy() {
  const win::DWORD service = QueryService().pid;
  for (const win::ProcessEntry& e : win::EnumProcesses())
    if (service != 0 && e.parentPid == service && e.exeFile == "Orvane") return e.pid;
  return 0;
}

// The user's value under Software\Orvane of HKEY_CURRENT_USER, read by root acting for the user.
std::optional<win::DWORD> UsersNumber(std::uint32_t uid, const char* name) {
  if (!win::ImpersonateLoggedOnUser(win::TokenForAccount(uid))) return std::nullopt;
  win::RegKey key;
  win::DWORD value = 0;
  const bool read = key.Open(win::HKEY_CURRENT_USER, "Software\\Orvane", win::KEY_READ) == 0 &&
                    key.QueryDword(name, value) == 0;
  win::RevertToSelf();
  if (!read) return std::nullopt;
  return value;
}

TEST(OrvaneMachine, TheUsersSwitchTheServicesCopyAndTheHandOver) {
  Machine machine;
  if (!machine.Ready()) GTEST_SKIP() << machine.Why();
  win::SessionTable table;
  table.console = kSession;
  table.sessions = {{kSession, true, machine.Uid(), machine.Name()}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
  ASSERT_TRUE(win::UsesSystemFolder());
  // The session's automation folder as root's, so that this test (root) believes the user's socket there.
  const std::string automation = win::SessionFolderPath(kSession) + "/automation";
  ASSERT_EQ(mkdir(automation.c_str(), 01777), 0);
  ASSERT_EQ(chmod(automation.c_str(), 01777), 0);

  // Refused: the prompt dismissed, on the account's first start (nothing stored yet). The start-up
  // entry and host mode stay; the box is shown here.
  machine.Answer("refuse");
  ASSERT_TRUE(machine.WriteStartupEntry());
  {
    std::vector<std::string> env = machine.UserEnv();
    env.push_back("HALVEK_AUTOMATION=1");
    peers::Process orvane(machine.AsUser({HALVEK_ORVANE, "-installation", "-service", "1"}), env);
    auto client = ConnectTo(orvane, 400);
    ASSERT_TRUE(client) << orvane.Output(peers::Stream::kErr);
    const json box = WaitForBox(*client, 1200);
    ASSERT_TRUE(box.is_object()) << orvane.Output(peers::Stream::kErr);
    EXPECT_EQ(box.value("text", ""), "Administrator rights are required to turn unattended access on or off.");
    EXPECT_EQ(box.value("caption", ""), "Orvane");
    client->Request({{"op", "answer"}, {"box", box["box"]}, {"answer", 1}});
    // The settings hear the refusal once the box is answered; the mode in force (the entry) stays.
    for (int i = 0; i < 40 && orvane.Output(peers::Stream::kErr).find("refused") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(machine.StartupEntryPresent());
    EXPECT_EQ(UsersNumber(machine.Uid(), "UseHostMode"), 1u);
    EXPECT_EQ(QueryService().state, 0u);  // nothing installed
    EXPECT_FALSE(orvane.Wait(Millis(0)).has_value());  // it runs on as the session's instance
    orvane.SetStopGrace(Millis(10000));
    orvane.Stop();
  }

  // From here both sides log (the user's Orvane to its desktop, the service's copy to the program's folder).
  {
    win::RegKey machineKey;
    ASSERT_EQ(machineKey.Create(win::HKEY_LOCAL_MACHINE, "Software\\Orvane"), 0);
    ASSERT_EQ(machineKey.SetDword("Logging", 1), 0);
    ASSERT_TRUE(win::ImpersonateLoggedOnUser(win::TokenForAccount(machine.Uid())));
    win::RegKey userKey;
    const bool made = userKey.Create(win::HKEY_CURRENT_USER, "Software\\Orvane") == 0 && userKey.SetDword("Logging", 1) == 0;
    win::RevertToSelf();
    ASSERT_TRUE(made);
  }
  auto logs = [&] {
    std::ifstream user(machine.Home() + "/Desktop/Orvane_Logfile.log");
    std::ifstream copy(std::filesystem::path(HALVEK_ORVANE).parent_path() / "Orvane_Logfile.log");
    return "user's log:\n" + std::string(std::istreambuf_iterator<char>(user), {}) + "\ncopy's log:\n" +
           std::string(std::istreambuf_iterator<char>(copy), {}) + "\nservice:\n" + machine.ServiceLog();
  };

  // Agreed: the elevated switch reads the user's fixed password, installs and starts the service,
  // the entry goes, and the user's Orvane hands over to the service's copy and ends.
  machine.Answer("allow");
  {
    peers::Process orvane(machine.AsUser({HALVEK_ORVANE, "-installation", "-service", "1"}), machine.UserEnv());
    const std::optional<int> code = orvane.Wait(Millis(120000));
    ASSERT_TRUE(code.has_value()) << orvane.Output(peers::Stream::kErr);
    EXPECT_EQ(*code, 0) << orvane.Output(peers::Stream::kErr);
  }
  ASSERT_TRUE(WaitForServiceState(win::SERVICE_RUNNING)) << machine.ServiceLog();
  EXPECT_FALSE(machine.StartupEntryPresent());
  {
    win::RegKey secure;
    std::vector<win::BYTE> stored;
    win::DWORD type = 0;
    ASSERT_EQ(secure.Open(win::HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure"), 0);
    ASSERT_EQ(secure.QueryValue("Password", type, stored), 0);
    std::uint8_t expected[rfb::StoredPasswordSize];
    rfb::EncryptStoredPassword(kPassword, expected);
    EXPECT_EQ(stored, std::vector<win::BYTE>(expected, expected + sizeof expected));
  }

  // The copy in the account's session serves with the user's fixed password. (A copy started while
  // the user's Orvane still ran ends at once, as a second instance does; the service starts it again.)
  win::DWORD copy = 0;
  int port = 0;
  for (int i = 0; i < 1200 && port == 0; ++i) {
    copy = CurrentCopy();
    if (copy != 0) port = machinetest::ListeningPort(copy);
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(port, 0) << logs();
  EXPECT_EQ(testsupport::VncAuthHandshake(port, kPassword), testsupport::Admission::kAccepted);

  // The user's own Orvane started now is not a second first instance: it hands over and ends.
  {
    const peers::RunResult second = peers::Run(machine.AsUser({HALVEK_ORVANE}), machine.UserEnv(), Millis(60000));
    EXPECT_EQ(second.exitCode, 0) << second.err;
  }
  win::Process copyProcess;
  ASSERT_EQ(copyProcess.Open(copy), 0u);
  EXPECT_EQ(copyProcess.Wait(0), win::WAIT_TIMEOUT);  // the copy serves on
}

// The text after `key` in a line of the double ("\"id\":\"7\"" gives 7 for key "id"); empty when absent.
std::string Field(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const std::size_t at = line.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  return line.substr(from, line.find('"', from) - from);
}

// Root's install of Strovin prepares the machine's identity and records the installed version; the
// user's own Strovin then greets the central server with that identity (the same ID as root's
// Strovin gets) and with "inst".
TEST(OrvaneMachine, RootsInstallAndTheUsersStrovinShareTheIdAndTheInstalledVersion) {
  Machine machine;
  if (!machine.Ready()) GTEST_SKIP() << machine.Why();
  win::SessionTable table;
  table.console = kSession;
  table.sessions = {{kSession, true, machine.Uid(), machine.Name()}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
  halvektest::CentralDouble central;
  ASSERT_TRUE(central.Ok());
  const std::string program = machine.ProgramFolder();
  std::error_code ec;
  std::filesystem::copy_file(STROVIN_EXE, program + "/Strovin", ec);
  ASSERT_FALSE(ec) << ec.message();
  // An update key, so that "hello" carries the installed version.
  const json config = {{"server", central.Address()}, {"fingerprint", central.Pin()}, {"upnp", false},
                       {"disable_p2p", true}, {"update_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
  std::ofstream(program + "/strovin.json") << config.dump();
  const std::vector<std::string> rootEnv = {"HOME=" + machine.RootHome(), "DISPLAY=", "HALVEK_ROOT="};

  const peers::RunResult install = peers::Run({program + "/Strovin", "-install", "-quiet"}, rootEnv, Millis(60000));
  ASSERT_EQ(install.exitCode, 0) << install.err;
  struct stat st {};
  ASSERT_EQ(lstat((std::string(win::kSystemFolder) + "/ProgramData/Orvane/Gate/device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Each Strovin in turn (one per session): its greeting and the ID it is welcomed with.
  struct Greeting {
    std::string hello, id, err;
  };
  auto greet = [&](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Greeting out;
    peers::Process strovin(argv, env);
    if (auto hello = central.WaitFor("\"t\":\"hello\"", std::chrono::seconds(60))) out.hello = *hello;
    if (auto welcome = central.WaitFor("\"t\":\"welcome\"", std::chrono::seconds(30))) out.id = Field(*welcome, "id");
    // Asked to quit through its control window, as Orvane does, so that it leaves nothing behind.
    if (win::HWND control = win::FindWindow("StrovinControl", nullptr))
      win::PostMessage(control, win::WM_COMMAND, 4030, 0);
    strovin.Wait(Millis(30000));
    strovin.SetStopGrace(Millis(10000));
    strovin.Stop();
    out.err = strovin.Output(peers::Stream::kErr);
    return out;
  };
  // Root's first: the pipe name it served is the user's Strovin's once root's has quit.
  const Greeting root = greet({program + "/Strovin"}, rootEnv);
  ASSERT_FALSE(root.id.empty()) << root.hello << root.err;
  const Greeting user = greet(machine.AsUser({program + "/Strovin"}), machine.UserEnv());
  EXPECT_EQ(user.id, root.id) << user.hello << user.err;
  EXPECT_EQ(Field(user.hello, "key"), Field(root.hello, "key"));
  EXPECT_FALSE(Field(user.hello, "inst").empty()) << user.hello << user.err;
  EXPECT_EQ(Field(user.hello, "inst"), Field(root.hello, "inst"));
}

}  // namespace
