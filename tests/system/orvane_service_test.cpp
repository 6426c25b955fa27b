// The service as processes under the layer's supervisor, each test with a root folder of its own:
// unattended access switched on (install and start), the copy in the console session replaced on a
// session switch (its Strovin ended) and after it ends, install again, and remove; the switch's
// refusals without a fixed password and without root; the copy in logind's active X session (a
// double on a private system bus) serving that display to a standard viewer, and following a switch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rfb/vncauth.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/system/ProgramAutomation.h"
#include "tests/system/ServiceSupport.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/sys/Process.h"
#include "win/sys/ProcessList.h"
#include "win/sys/RegKey.h"
#include "win/sys/Services.h"
#include "win/sys/Sessions.h"
#include "win/sys/Tokens.h"
#include "win/ui/AutomationClient.h"
// Last: GLib's headers take TRUE and FALSE away from the layer's.
#include "tests/support/LogindDouble.h"

namespace {

using systest::ConnectTo;
using systest::WaitForBox;

using nlohmann::json;
using peers::Millis;

// Sessions no other test uses: ending Strovin in them reaches only this test's stand-ins.
constexpr win::DWORD kFirst = 51, kSecond = 52;
constexpr win::DWORD kFirstX = 53, kSecondX = 54;  // logind's sessions, also no other test's

struct Root {
  peers::TempDir dir;
  std::string path = dir.File("root");
  Root() {
    std::filesystem::create_directories(path);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    setenv("HALVEK_ROOT", path.c_str(), 1);
    setenv("HALVEK_SERVICE_MANAGER", "supervisor", 1);
    setenv("HALVEK_SERVICE_STDERR", dir.File("service.log").c_str(), 1);
  }
  ~Root() {
    // Nothing started here outlives the test.
    systest::KillOrvaneService();
    unsetenv("HALVEK_SERVICE_STDERR");
    unsetenv("HALVEK_SERVICE_MANAGER");
    unsetenv("HALVEK_ROOT");
  }
  std::vector<std::string> Env(const std::string& lang = "C") const {
    return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + path, "HALVEK_SERVICE_MANAGER=supervisor", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=",
            "LANG=" + lang, "DISPLAY="};
  }
  std::string Log() const {
    std::ifstream in(dir.File("service.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

void SetConsole(win::DWORD console) {
  win::SessionTable table;
  table.console = console;
  table.sessions = {{kFirst, false, 0, ""}, {kSecond, false, 0, ""}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
}

void SetFixedPassword(const char* text) {
  std::uint8_t stored[rfb::StoredPasswordSize];
  rfb::EncryptStoredPassword(text, stored);
  win::RegKey key;
  ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, "Software\\Orvane"), 0);
  ASSERT_EQ(key.SetBinary("Password", stored, sizeof stored), 0);
}

// Runs the program with the automation socket, reads its one box, answers it and gives the exit code.
int RunWithBox(const Root& root, const std::vector<std::string>& args, json& box, const std::string& lang = "C") {
  std::vector<std::string> env = root.Env(lang);
  env.push_back("HALVEK_AUTOMATION=1");
  std::vector<std::string> argv{HALVEK_ORVANE};
  argv.insert(argv.end(), args.begin(), args.end());
  peers::Process orvane(argv, env);
  auto client = ConnectTo(orvane);
  if (!client) return -1;
  box = WaitForBox(*client);
  if (box.is_object()) client->Request({{"op", "answer"}, {"box", box["box"]}, {"answer", 1}});
  return orvane.Wait(Millis(30000)).value_or(-1);
}

// With automation on, a box would wait for an answer that never comes: the run ends only without one.
int RunOrvane(const Root& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv{HALVEK_ORVANE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = root.Env();
  env.push_back("HALVEK_AUTOMATION=1");
  return peers::Run(argv, env, Millis(60000)).exitCode;
}

win::ServiceInfo QueryService() {
  win::ServiceInfo info;
  if (win::OpenSupervisor()->Query("Orvane", info) != 0) info.state = 0;
  return info;
}

bool WaitForServiceState(win::DWORD state) {
  for (int i = 0; i < 400; ++i) {
    if (QueryService().state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// True when the process's environment names the session itself: a process that names none counts
// as the console's, as does a child of the service between its fork and its start.
bool NamesSession(win::DWORD pid, win::DWORD session) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  const std::string block = '\0' + std::string(std::istreambuf_iterator<char>(in), {});
  return block.find(std::string(1, '\0') + "HALVEK_SESSION=" + std::to_string(session) + '\0') != std::string::npos;
}

// The service's copy of the program in the session (other than notPid), waiting up to 30 s for one;
// never another child of the service (a sanitizer's symbolizer).
win::DWORD WaitForChild(win::DWORD session, win::DWORD notPid = 0) {
  for (int i = 0; i < 600; ++i) {
    const win::DWORD service = QueryService().pid;
    for (const win::ProcessEntry& e : win::EnumProcesses()) {
      win::DWORD where = 0;
      if (service == 0 || e.parentPid != service || e.pid == notPid || e.exeFile != "Orvane") continue;
      if (win::ProcessIdToSessionId(e.pid, &where) && where == session && NamesSession(e.pid, session)) return e.pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

TEST(OrvaneService, UnattendedAccessWithoutAFixedPasswordExitsTwoWithItsBox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: without it the switch stops before the password";
  struct Case {
    std::string lang, start;
  };
  for (const Case& c : {Case{"C", "Unattended access needs a fixed password.\n\nOpen Options > Host Mode"},
                        Case{"es_MX.UTF-8", "El acceso desatendido necesita una contraseña fija."}}) {
    SCOPED_TRACE(c.lang);
    Root root;
    json box;
    EXPECT_EQ(RunWithBox(root, {"-halveksvc", "on"}, box, c.lang), 2);
    ASSERT_TRUE(box.is_object());
    EXPECT_EQ(box.value("text", "").rfind(c.start, 0), 0u) << box.dump();
    EXPECT_EQ(box.value("caption", ""), "Orvane");
    EXPECT_EQ(box.value("type", 0u), 0x30u);  // OK with the warning icon
    EXPECT_EQ(QueryService().state, 0u);       // nothing installed
  }
}

TEST(OrvaneService, UnattendedAccessAsAnotherAccountExitsOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another account";
  Root root;
  std::filesystem::permissions(root.path, std::filesystem::perms::all);
  SetFixedPassword("secret");
  const peers::RunResult r = peers::Run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HALVEK_ORVANE, "-halveksvc", "on"}, root.Env(),
      Millis(30000));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(QueryService().state, 0u);
}

// Root started for a user by pkexec or sudo switches unattended access on with that user's fixed
// password, not root's (which has none here).
TEST(OrvaneService, UnattendedAccessThroughPkexecOrSudoTakesTheUsersPassword) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install a service";
  for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
    SCOPED_TRACE(variable);
    Root root;
    std::filesystem::permissions(root.path, std::filesystem::perms::all);
    ASSERT_TRUE(win::ImpersonateLoggedOnUser(win::TokenForAccount(65534)));
    SetFixedPassword("secret");
    win::RevertToSelf();
    std::vector<std::string> env = root.Env();
    env.push_back(std::string(variable) + "=65534");
    const peers::RunResult r = peers::Run({HALVEK_ORVANE, "-halveksvc", "on"}, env, Millis(60000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(WaitForServiceState(win::SERVICE_RUNNING)) << root.Log();
  }
}

TEST(OrvaneService, InstallStartSessionSwitchRestartAndRemove) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the service and its child run as the machine's account";
  Root root;
  SetConsole(kFirst);
  SetFixedPassword("secret");

  // On: the password goes to the protected key, the service is installed and started.
  ASSERT_EQ(RunOrvane(root, {"-halveksvc", "on"}), 0) << root.Log();
  win::ServiceConfig config;
  ASSERT_EQ(win::OpenSupervisor()->QueryConfig("Orvane", config), 0u);
  EXPECT_EQ(config.displayName, "Orvane Remote Control");
  EXPECT_EQ(config.commandLine, "\"" + std::string(HALVEK_ORVANE) + "\" -service");
  EXPECT_EQ(config.startType, win::SERVICE_AUTO_START);
  win::RegKey secure;
  EXPECT_EQ(secure.Open(win::HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure"), 0);
  ASSERT_TRUE(WaitForServiceState(win::SERVICE_RUNNING)) << root.Log();
  const win::DWORD service = QueryService().pid;

  // Its copy runs in the console session.
  const win::DWORD first = WaitForChild(kFirst);
  ASSERT_NE(first, 0u) << root.Log();
  win::Process firstChild;
  ASSERT_EQ(firstChild.Open(first), 0u);

  // Strovin stand-ins in both sessions.
  const std::string strovin = root.dir.File("Strovin");
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), strovin);
  auto inSession = [&](win::DWORD session) {
    win::ProcessStart start;
    start.program = strovin;
    start.args = {"600"};
    start.session = session;
    return start;
  };
  win::Process gateway1, gateway2;
  ASSERT_EQ(gateway1.Start(inSession(kFirst)), 0u);
  ASSERT_EQ(gateway2.Start(inSession(kSecond)), 0u);

  // A switch of the console session: the old copy and its Strovin end, a new copy starts there.
  SetConsole(kSecond);
  EXPECT_EQ(firstChild.Wait(30000), win::WAIT_OBJECT_0);
  EXPECT_EQ(gateway1.Wait(30000), win::WAIT_OBJECT_0);
  const win::DWORD second = WaitForChild(kSecond);
  ASSERT_NE(second, 0u) << root.Log();
  EXPECT_EQ(gateway2.Wait(0), win::WAIT_TIMEOUT);
  gateway2.Terminate(1);

  // A copy that ends is started again.
  win::Process secondChild;
  ASSERT_EQ(secondChild.Open(second), 0u);
  secondChild.Terminate(1);
  ASSERT_EQ(secondChild.Wait(10000), win::WAIT_OBJECT_0);
  const win::DWORD third = WaitForChild(kSecond, second);
  ASSERT_NE(third, 0u) << root.Log();

  // On again: it is only started (it runs already); installing again reports it registered.
  EXPECT_EQ(RunOrvane(root, {"-halveksvc", "on"}), 0);
  EXPECT_EQ(QueryService().pid, service);
  json box;
  EXPECT_EQ(RunWithBox(root, {"-install"}, box), 0);
  EXPECT_EQ(box.value("text", ""), "The Halvek Remote service is already registered");

  // Remove: the service stops, its copy ends, the record goes.
  win::Process serviceProcess, thirdChild;
  ASSERT_EQ(serviceProcess.Open(service), 0u);
  ASSERT_EQ(thirdChild.Open(third), 0u);
  EXPECT_EQ(RunOrvane(root, {"-remove"}), 0);
  EXPECT_EQ(thirdChild.Wait(30000), win::WAIT_OBJECT_0);
  EXPECT_EQ(serviceProcess.Wait(30000), win::WAIT_OBJECT_0);
  win::ServiceInfo info;
  EXPECT_EQ(win::OpenSupervisor()->Query("Orvane", info), win::ERROR_SERVICE_DOES_NOT_EXIST);
}

// The root of an Xvfb display in one colour, drawn by a client the display's cookie admits.
void PaintRoot(const peers::XvfbServer& xvfb, const std::string& authority, const char* colour) {
  const peers::RunResult r =
      peers::Run({"xsetroot", "-solid", colour}, {"DISPLAY=" + xvfb.display(), "XAUTHORITY=" + authority}, Millis(10000));
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// The served picture as a standard viewer (rfbgrab through the greeting relay) gets it with the
// fixed password from the first listener at `port`, once it is wanted(): tries until then (bounded),
// as the child may not listen yet or its predecessor may still be there.
template <typename Wanted>
std::optional<peers::RgbImage> GrabServedUntil(const peers::TempDir& dir, int port, Wanted wanted) {
  const std::string out = dir.File("served.ppm");
  std::string last;
  for (int i = 0; i < 150; ++i) {
    std::filesystem::remove(out);
    peers::Process shim({peers::GreetingShimProgram(), std::to_string(port)});
    const std::optional<std::string> relay = shim.ReadLine(Millis(5000));
    if (!relay) return std::nullopt;
    const peers::RunResult r = peers::Run(
        {peers::RfbGrabProgram(), "-t", "20", "-p", "secret", "-o", out, "127.0.0.1:" + *relay, "raw"}, {},
        Millis(30000));
    shim.Wait(Millis(10000));
    if (r.exitCode == 0 && std::filesystem::exists(out)) {
      peers::RgbImage image = peers::ReadPpm(out);
      if (wanted(image)) return image;
    }
    last = r.err;
    std::this_thread::sleep_for(Millis(200));
  }
  ADD_FAILURE() << "no wanted picture; rfbgrab said: " << last;
  return std::nullopt;
}

// Pixels of the top `rows` rows of `image` other than r, g, b (all of them when it is lower). The
// copy's box about the missing gateway sits in the middle of the display, its panel at the bottom.
int OffColour(const peers::RgbImage& image, int rows, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  if (image.height < rows) return rows * image.width;
  int off = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.At(x, y);
      if (p[0] != r || p[1] != g || p[2] != b) ++off;
    }
  return off;
}

// The service as a real machine runs it: no session table, logind (its double) names the active
// seat0 session, an X session on a display that admits only its cookie. The service's copy starts
// there and serves that display's pixels; a switch to a second X session moves it to that display.
TEST(OrvaneService, TheCopyServesLogindsActiveXSessionAndFollowsASwitch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the service and its child run as the machine's account";
  // The displays and the double outlive the service (the root goes first).
  peers::TempDir cookies;
  const std::string firstCookie = cookies.File("first.Xauthority"), secondCookie = cookies.File("second.Xauthority");
  peers::XvfbServer first(640, 480, 24, firstCookie), second(600, 400, 24, secondCookie);
  ASSERT_NO_FATAL_FAILURE(PaintRoot(first, firstCookie, "#3366cc"));
  ASSERT_NO_FATAL_FAILURE(PaintRoot(second, secondCookie, "#cc6633"));
  testsupport::LogindDouble logind;  // names its bus in this process's DBUS_SYSTEM_BUS_ADDRESS
  ASSERT_TRUE(logind.Ok());
  Root root;
  ASSERT_TRUE(logind.AddSession(std::to_string(kFirstX), 0, "root", true, first.display()));
  SetFixedPassword("secret");
  const int port = peers::FreeLoopbackPort();
  setenv("HALVEK_PORT_BASE", std::to_string(port).c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("HALVEK_PORT_BASE"); }
  } unset;

  ASSERT_EQ(RunOrvane(root, {"-halveksvc", "on"}), 0) << root.Log();
  ASSERT_TRUE(WaitForServiceState(win::SERVICE_RUNNING)) << root.Log();
  const win::DWORD firstPid = WaitForChild(kFirstX);
  ASSERT_NE(firstPid, 0u) << root.Log();
  std::optional<peers::RgbImage> shown = GrabServedUntil(root.dir, port, [](const peers::RgbImage&) { return true; });
  ASSERT_TRUE(shown) << root.Log();
  EXPECT_EQ(shown->width, first.width());
  EXPECT_EQ(shown->height, first.height());
  EXPECT_EQ(OffColour(*shown, 64, 0x33, 0x66, 0xcc), 0);

  // The person at the machine switches to the other X session: the copy there serves its display.
  win::Process firstChild;
  ASSERT_EQ(firstChild.Open(firstPid), 0u);
  ASSERT_TRUE(logind.AddSession(std::to_string(kSecondX), 0, "root", false, second.display()));
  ASSERT_TRUE(logind.Activate(std::to_string(kSecondX)));
  EXPECT_EQ(firstChild.Wait(30000), win::WAIT_OBJECT_0) << root.Log();
  ASSERT_NE(WaitForChild(kSecondX), 0u) << root.Log();
  shown = GrabServedUntil(root.dir, port, [&](const peers::RgbImage& i) { return i.width == second.width(); });
  ASSERT_TRUE(shown) << root.Log();
  EXPECT_EQ(shown->height, second.height());
  EXPECT_EQ(OffColour(*shown, 64, 0xcc, 0x66, 0x33), 0);
}

TEST(OrvaneService, SilentInstallThenInstallWithItsBoxes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install a service";
  Root root;
  EXPECT_EQ(RunOrvane(root, {"-sinstall"}), 0);  // silent
  EXPECT_EQ(QueryService().state, win::SERVICE_STOPPED);
  json box;
  EXPECT_EQ(RunWithBox(root, {"-install"}, box, "es_MX.UTF-8"), 0);
  EXPECT_EQ(box.value("text", ""), "El servicio de Halvek Remote ya está registrado");
  EXPECT_EQ(RunOrvane(root, {"-remove"}), 0);
  EXPECT_EQ(QueryService().state, 0u);
  EXPECT_EQ(RunWithBox(root, {"-install"}, box), 0);
  EXPECT_EQ(box.value("text", "").rfind("The Halvek Remote service was registered.", 0), 0u) << box.dump();
}

}  // namespace
