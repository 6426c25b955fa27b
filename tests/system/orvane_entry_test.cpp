// The program's entry as processes, each with a root folder of its own: the exit codes of the modes
// that end by themselves, the usage box read and answered through the automation socket in English
// and Spanish, passwords gone from the process list, the old settings key, kill and the service helper.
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

#include "tests/peers/support/Process.h"
#include "tests/system/ProgramAutomation.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/sys/RegKey.h"
#include "win/ui/AutomationClient.h"

namespace {

using systest::ConnectTo;
using systest::WaitForBox;

using peers::Millis;
using nlohmann::json;

// A root folder for the program, also the root of this test process so that it reaches the
// program's registry and automation socket.
struct Root {
  peers::TempDir dir;
  std::string path = dir.File("root");
  Root() {
    std::filesystem::create_directories(path);
    setenv("HALVEK_ROOT", path.c_str(), 1);
  }
  // English unless the test asks otherwise.
  std::vector<std::string> Env(const std::string& lang = "C") const {
    return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + path, "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG=" + lang, "DISPLAY="};
  }
};

struct ExitCase {
  std::vector<std::string> args;
  int exitCode;
};

TEST(OrvaneEntry, ModesThatEndByThemselvesGiveTheirExitCodes) {
  // The service switch: root gets as far as the missing fixed password, another account not past 1.
  const int switchOn = geteuid() == 0 ? 2 : 1, switchOff = geteuid() == 0 ? 0 : 1;
  const ExitCase cases[] = {
      {{"-service"}, 0},  // not started by the service manager
      // The clipboard reader answers on its standard output; a file name is not used.
      {{"-halvekclipfiles", "/tmp/nothing-here.txt"}, 0},
      {{"-halvekclipfiles"}, 0},
      {{"-halveksvc"}, switchOn},
      {{"-halveksvc", "on"}, switchOn},
      {{"-halveksvc", "off"}, switchOff},
      {{"-install"}, 0},
      {{"-sinstall"}, 0},
      {{"-remove"}, 0},
      {{"-kill"}, 0},
      {{"-unknown"}, 0},  // the usage box, answered by its default button
      {{"-KZ"}, 0},
      {{"-halvekvisor", "abc"}, 0},  // no partner ID is left
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Root root;
    std::vector<std::string> argv{HALVEK_ORVANE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const peers::RunResult r = peers::Run(argv, root.Env(), Millis(20000));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  }
}

// The account modes: the service child runs only as LocalSystem (root), the one-shot partner never.
TEST(OrvaneEntry, ServiceChildAndOneShotPartnerFollowTheAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the other side as another account";
  Root root;
  std::filesystem::permissions(root.dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(root.path, std::filesystem::perms::all);
  // As root the one-shot partner is refused at once.
  peers::RunResult r = peers::Run({HALVEK_ORVANE, "-halvekvisor", "123456789"}, root.Env(), Millis(20000));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // As another account the service child does nothing.
  r = peers::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HALVEK_ORVANE, "-servicechild"},
                 root.Env(), Millis(20000));
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

struct BoxCase {
  std::string lang;         // LANG of the program
  std::string registryLanguage;  // "Language" under HKCU\Software\Orvane, "" for none
  std::string caption;
};

TEST(OrvaneEntry, UsageBoxInEnglishAndSpanish) {
  const BoxCase cases[] = {
      {"C", "", "Orvane usage"},
      {"es_MX.UTF-8", "", "Uso de Orvane"},
      {"C", "es", "Uso de Orvane"},
      {"es_MX.UTF-8", "EN", "Orvane usage"},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.lang + " / " + c.registryLanguage);
    Root root;
    if (!c.registryLanguage.empty()) {
      win::RegKey key;
      ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, "Software\\Orvane"), 0);
      ASSERT_EQ(key.SetString("Language", c.registryLanguage), 0);
    }
    std::vector<std::string> env = root.Env(c.lang);
    env.push_back("HALVEK_AUTOMATION=1");
    peers::Process orvane({HALVEK_ORVANE, "-help"}, env);
    auto client = ConnectTo(orvane);
    ASSERT_TRUE(client) << orvane.Output(peers::Stream::kErr);
    const json box = WaitForBox(*client);
    ASSERT_TRUE(box.is_object());
    EXPECT_EQ(box.value("text", ""), "Orvane [-kz] [-reqconn] [-run] [-install] [-installs] [-remove]\n");
    EXPECT_EQ(box.value("caption", ""), c.caption);
    EXPECT_EQ(box.value("type", 0u), 0x40u);  // OK with the information icon
    EXPECT_TRUE(client->Request({{"op", "answer"}, {"box", box["box"]}, {"answer", 1}}).value("ok", false));
    EXPECT_EQ(orvane.Wait(Millis(20000)), 0);
  }
}

// With a display the usage box is a window on it, answered by a key there, and nothing of it goes
// to the standard streams.
TEST(OrvaneEntry, TheUsageBoxShowsOnTheDisplay) {
  if (peers::FindProgram("Xvfb").empty() || peers::FindProgram("xdotool").empty()) GTEST_SKIP() << "no Xvfb or xdotool";
  Root root;
  peers::XvfbServer xvfb(640, 480);
  std::vector<std::string> env = root.Env();
  env.back() = "DISPLAY=" + xvfb.display();
  peers::Process orvane({HALVEK_ORVANE, "--help"}, env);
  std::string window;
  for (int i = 0; i < 200 && window.empty(); ++i) {
    const peers::RunResult found = peers::Run({"xdotool", "search", "--onlyvisible", "--name", "^Orvane usage$"},
                                              xvfb.Env(), Millis(5000));
    if (found.exitCode == 0) window = found.out.substr(0, found.out.find('\n'));
    if (window.empty()) std::this_thread::sleep_for(Millis(50));
  }
  ASSERT_FALSE(window.empty()) << orvane.Output(peers::Stream::kErr);
  EXPECT_EQ(orvane.Wait(Millis(300)), std::nullopt);  // the box holds the program
  peers::Run({"xdotool", "windowfocus", "--sync", window}, xvfb.Env(), Millis(5000));
  peers::Run({"xdotool", "key", "--window", window, "Return"}, xvfb.Env(), Millis(5000));
  EXPECT_EQ(orvane.Wait(Millis(20000)), 0) << orvane.Output(peers::Stream::kErr);
  EXPECT_EQ(orvane.Output(peers::Stream::kOut).find("Orvane [-kz]"), std::string::npos);
  EXPECT_EQ(orvane.Output(peers::Stream::kErr).find("no display"), std::string::npos);
}

std::string CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OrvaneEntry, PasswordsAreGoneFromTheProcessList) {
  Root root;
  std::vector<std::string> env = root.Env();
  env.push_back("HALVEK_AUTOMATION=1");
  // The usage box holds the process while the test looks at it.
  peers::Process orvane({HALVEK_ORVANE, "-showbox", "-password", "Hunter2xy", "host -password Swordfish9"}, env);
  auto client = ConnectTo(orvane);
  ASSERT_TRUE(client) << orvane.Output(peers::Stream::kErr);
  const json box = WaitForBox(*client);
  ASSERT_TRUE(box.is_object());
  const std::string cmdline = CommandLineOf(orvane.pid());
  EXPECT_NE(cmdline.find(HALVEK_ORVANE), std::string::npos);  // the program's name stays
  EXPECT_EQ(cmdline.find("Hunter2xy"), std::string::npos);
  EXPECT_EQ(cmdline.find("Swordfish9"), std::string::npos);
  client->Request({{"op", "answer"}, {"box", box["box"]}, {"answer", 1}});
  EXPECT_EQ(orvane.Wait(Millis(20000)), 0);
}

std::string ReadString(const std::string& path, const std::string& name) {
  win::RegKey key;
  if (key.Open(win::HKEY_CURRENT_USER, path) != 0) return "<no key>";
  std::string text;
  if (key.QueryString(name, text) != 0) return "<no value>";
  return text;
}

TEST(OrvaneEntry, OldSettingsKeyIsCarriedOverOnce) {
  Root root;
  {
    win::RegKey old, sub;
    ASSERT_EQ(old.Create(win::HKEY_CURRENT_USER, "Software\\FennikRemote"), 0);
    ASSERT_EQ(old.SetString("Language", "es"), 0);
    ASSERT_EQ(old.SetDword("Port", 5901), 0);
    ASSERT_EQ(sub.Create(win::HKEY_CURRENT_USER, "Software\\FennikRemote\\RecentHosts"), 0);
    ASSERT_EQ(sub.SetString("1", "192.0.2.7"), 0);
  }
  // Carried over before the language is chosen: the old key's "es" already speaks Spanish.
  std::vector<std::string> env = root.Env();
  env.push_back("HALVEK_AUTOMATION=1");
  {
    peers::Process orvane({HALVEK_ORVANE, "-help"}, env);
    auto client = ConnectTo(orvane);
    ASSERT_TRUE(client) << orvane.Output(peers::Stream::kErr);
    const json box = WaitForBox(*client);
    ASSERT_TRUE(box.is_object());
    EXPECT_EQ(box.value("caption", ""), "Uso de Orvane");
    client->Request({{"op", "answer"}, {"box", box["box"]}, {"answer", 1}});
    ASSERT_EQ(orvane.Wait(Millis(20000)), 0);
  }
  EXPECT_EQ(ReadString("Software\\Orvane", "Language"), "es");
  EXPECT_EQ(ReadString("Software\\Orvane\\RecentHosts", "1"), "192.0.2.7");
  {
    win::RegKey key;
    ASSERT_EQ(key.Open(win::HKEY_CURRENT_USER, "Software\\Orvane"), 0);
    win::DWORD port = 0;
    EXPECT_EQ(key.QueryDword("Port", port), 0);
    EXPECT_EQ(port, 5901u);
  }
  EXPECT_EQ(ReadString("Software\\FennikRemote", "Language"), "es");  // the old key stays
  // A second start copies nothing over what is there now.
  {
    win::RegKey old;
    ASSERT_EQ(old.Open(win::HKEY_CURRENT_USER, "Software\\FennikRemote", win::KEY_ALL_ACCESS), 0);
    ASSERT_EQ(old.SetString("Language", "en"), 0);
  }
  const peers::RunResult r = peers::Run({HALVEK_ORVANE, "-remove"}, root.Env(), Millis(20000));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadString("Software\\Orvane", "Language"), "es");
}

bool Ready(peers::Process& tray) { return tray.ReadLine(Millis(10000)) == std::optional<std::string>("ready"); }

TEST(OrvaneEntry, KillClosesBothIdleInstances) {
  Root root;
  peers::Process first({HALVEK_TRAY_CHILD}, root.Env()), second({HALVEK_TRAY_CHILD}, root.Env());
  ASSERT_TRUE(Ready(first));
  ASSERT_TRUE(Ready(second));
  const peers::RunResult r = peers::Run({HALVEK_ORVANE, "-kill"}, root.Env(), Millis(40000));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(first.Wait(Millis(10000)), 0);
  EXPECT_EQ(second.Wait(Millis(10000)), 0);
  EXPECT_EQ(r.err.find("did not close"), std::string::npos);
}

TEST(OrvaneEntry, ServiceHelperHandsItsProcessIdToTheTrayWindow) {
  Root root;
  peers::Process tray({HALVEK_TRAY_CHILD}, root.Env());
  ASSERT_TRUE(Ready(tray));
  peers::Process helper({HALVEK_ORVANE, "-servicehelper"}, root.Env());
  EXPECT_EQ(tray.ReadLine(Millis(20000)), "servicehelper 0 " + std::to_string(helper.pid()));
  EXPECT_EQ(helper.Wait(Millis(30000)), 0);
}

}  // namespace
