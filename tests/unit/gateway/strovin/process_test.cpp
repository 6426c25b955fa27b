// Strovin started as a process with its own root, home and program folder: the modes and their
// exit codes, the registration key, fatal start-up errors, the single instance and the quit command.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "strovin_test_support.h"
#include "tests/support/LogindDouble.h"
#include "tests/unit/gateway/strovin/mapping_router.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Messages.h"

namespace {

using namespace strovintest;

std::string RegString(win::HKEY root, const char* name) {
  win::RegKey key;
  if (key.Open(root, "SOFTWARE\\Orvane\\Gate") != 0) return "<none>";
  std::string text;
  if (key.QueryString(name, text) != 0) return "<none>";
  return text;
}

bool KeyExists(win::HKEY root, const char* path) {
  win::RegKey key;
  return key.Open(root, path) == 0;
}

// Starts the program, waits for its control window, tells it to quit and checks its clean end.
Ended RunAndQuit(const TempTree& tree, std::vector<std::string> args) {
  StrovinProcess p(tree, std::move(args));
  EXPECT_EQ(p.StartResult(), 0u);
  win::HWND hwnd = WaitForControlWindow(p);
  EXPECT_NE(hwnd, nullptr) << "no control window";
  if (hwnd != nullptr) {
    EXPECT_TRUE(win::PostMessage(hwnd, win::WM_COMMAND, 4030, 0));
  }
  Ended e = p.Wait();
  EXPECT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0u) << e.err;
  return e;
}

TEST(StrovinProcess, FlagErrorsAndHelp) {
  TempTree tree;
  struct Case {
    std::vector<std::string> args;
    win::DWORD code;
    const char* text;
  } cases[] = {
      {{"-bogus"}, 2, "opción no definida: -bogus"},
      {{"-server"}, 2, "la opción necesita un valor: -server"},
      {{"-quiet=maybe"}, 2, "para -quiet"},
      {{"-h"}, 0, "-fingerprint texto"},
      {{"--help"}, 0, "Uso de Strovin:"},
  };
  for (const Case& c : cases) {
    StrovinProcess p(tree, c.args);
    Ended e = p.Wait();
    ASSERT_TRUE(e.ended) << c.args[0];
    EXPECT_EQ(e.code, c.code) << c.args[0];
    EXPECT_NE(e.err.find(c.text), std::string::npos) << c.args[0] << ": " << e.err;
  }
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, "SOFTWARE\\Orvane\\Gate"));
}

TEST(StrovinProcess, InstallWritesBothKeysAndUninstallRemovesThem) {
  TempTree tree;
  {
    win::RegKey old;
    ASSERT_EQ(old.Create(win::HKEY_CURRENT_USER, "SOFTWARE\\Quorvel\\Router"), 0);
  }
  StrovinProcess install(tree, {"-install", "-quiet"});
  Ended e = install.Wait();
  ASSERT_TRUE(e.ended);
  if (geteuid() == 0) {
    EXPECT_EQ(e.code, 0u) << e.err;
    EXPECT_EQ(RegString(win::HKEY_LOCAL_MACHINE, "AppPath"), install.Exe().string());
    EXPECT_EQ(RegString(win::HKEY_LOCAL_MACHINE, "Version"), "0.4.0");
  } else {
    // Without administrator rights and with -quiet the machine-wide key is a fatal error.
    EXPECT_EQ(e.code, 1u);
    EXPECT_NE(e.err.find("registro: no se pudo registrar para todos los usuarios (se requiere administrador): "),
              std::string::npos)
        << e.err;
  }
  EXPECT_EQ(RegString(win::HKEY_CURRENT_USER, "AppPath"), install.Exe().string());
  EXPECT_EQ(RegString(win::HKEY_CURRENT_USER, "Version"), "0.4.0");
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, "SOFTWARE\\Quorvel"));
  // Install mode neither runs the gateway nor opens its log.
  EXPECT_FALSE(fs::exists(tree.ConfigData() / "strovin.log"));

  StrovinProcess uninstall(tree, {"-uninstall"});
  e = uninstall.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0u);
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, "SOFTWARE\\Orvane\\Gate"));
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Gate"));
  EXPECT_TRUE(KeyExists(win::HKEY_CURRENT_USER, "SOFTWARE\\Orvane"));  // only the Gate key goes
}

TEST(StrovinProcess, InstallWithoutAdministratorRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the program as another account";
  TempTree tree;
  tree.OpenToOthers();
  {
    win::RegKey probe;  // makes the registry's shared folders before the other account needs them
    probe.Open(win::HKEY_LOCAL_MACHINE, "SOFTWARE");
  }
  constexpr std::uint32_t kNobody = 65534;
  StrovinProcess quiet(tree, {"-install", "-quiet"}, kNobody);
  Ended e = quiet.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 1u);
  EXPECT_NE(e.err.find("registro: no se pudo registrar para todos los usuarios (se requiere administrador): "),
            std::string::npos)
      << e.err;
  // Without -quiet the account's own registration is enough; a box says so.
  StrovinProcess loud(tree, {"-install"}, kNobody);
  e = loud.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0u) << e.err;
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Gate"));
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, "SOFTWARE\\Orvane\\Gate"));  // root's own hive untouched
}

TEST(StrovinProcess, InstallFalseRunsAndUninstallFalseDoesNotUninstall) {
  TempTree tree;
  // "-install=false" is run mode; its presence still asks for the machine-wide registration.
  RunAndQuit(tree, {"-install=false", "-uninstall=false", "-quiet"});
  EXPECT_EQ(RegString(win::HKEY_CURRENT_USER, "AppPath"), (tree.Bin() / "Strovin").string());
  EXPECT_TRUE(fs::exists(tree.ConfigData() / "strovin.log"));
}

TEST(StrovinProcess, FatalStartErrorsLogTheirTextAndExitOne) {
  struct Case {
    const char* json;
    std::vector<std::string> args;
    fs::path (TempTree::*dataDir)() const;
    const char* text;
  } cases[] = {
      {"{\"require_e2e\": \"yes\"}", {}, &TempTree::ConfigData,
       "strovin.json inválido: json: cannot decode string into \"require_e2e\" of type bool"},
      {"{\"server\": ", {}, &TempTree::ConfigData, "strovin.json inválido: "},
      {"[1]", {"-nosave=false"}, &TempTree::ConfigData, "strovin.json inválido: json: cannot decode array"},
      {"{\"update_key\": \"AAAA\"}", {}, &TempTree::ConfigData, "strovin.json: update_key no válida"},
      {"{\"p2p_listen\": 5940}", {"-kz2"}, &TempTree::CacheData, "strovin.json inválido: "},
  };
  for (const Case& c : cases) {
    TempTree tree;
    WriteFile(tree.Bin() / "strovin.json", c.json);
    StrovinProcess p(tree, c.args);
    Ended e = p.Wait();
    ASSERT_TRUE(e.ended) << c.json;
    EXPECT_EQ(e.code, 1u) << c.json;
    const std::string log = ReadFile((tree.*c.dataDir)() / "strovin.log");
    EXPECT_NE(log.find(c.text), std::string::npos) << c.json << "\n" << log;
    EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Gate"));
  }
}

TEST(StrovinProcess, LumaroIgnoresAnInvalidUpdateKey) {
  TempTree tree;
  WriteFile(tree.Bin() / "strovin.json", "{\"update_key\": \"not base64!\", \"server\": \"127.0.0.1:1\", "
                                         "\"fingerprint\": \"" + std::string(64, '0') + "\"}");
  // kz2 written with the explicit value false still selects Lumaro mode.
  RunAndQuit(tree, {"-kz2=false"});
  EXPECT_TRUE(fs::exists(tree.CacheData() / "strovin.log"));
  EXPECT_FALSE(fs::exists(tree.ConfigData()));
  // Lumaro mode does not register.
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, "SOFTWARE\\Orvane\\Gate"));
}

TEST(StrovinProcess, DataFolderPerMode) {
  {
    TempTree tree;
    RunAndQuit(tree, {"-nosave"});
    EXPECT_TRUE(fs::exists(tree.Bin() / "strovin.log"));
    EXPECT_FALSE(fs::exists(tree.ConfigData()));
    EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER, "SOFTWARE\\Orvane\\Gate"));  // portable: no registry value
  }
  {
    TempTree tree;
    RunAndQuit(tree, {"-nosave=false"});
    EXPECT_TRUE(fs::exists(tree.ConfigData() / "strovin.log"));
    EXPECT_EQ(fs::status(tree.ConfigData()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(tree.ConfigData() / "strovin.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    TempTree tree;
    RunAndQuit(tree, {"-kzc2"});
    EXPECT_TRUE(fs::exists(tree.CacheData() / "strovin.log"));
  }
}

TEST(StrovinProcess, LogRotatesAtStartAboveTwoMebibytes) {
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  for (const std::size_t size : {kLimit, kLimit + 1}) {
    TempTree tree;
    fs::create_directories(tree.ConfigData());
    const fs::path log = tree.ConfigData() / "strovin.log";
    WriteFile(tree.ConfigData() / "strovin.log.1", "older");
    WriteFile(log, std::string(size, 'x'));
    RunAndQuit(tree, {});
    if (size == kLimit) {
      EXPECT_GT(fs::file_size(log), kLimit);  // appended to
      EXPECT_EQ(ReadFile(tree.ConfigData() / "strovin.log.1"), "older");
    } else {
      EXPECT_EQ(fs::file_size(tree.ConfigData() / "strovin.log.1"), size);  // replaced the older one
      const std::string fresh = ReadFile(log);
      EXPECT_LT(fresh.size(), 4096u);
      // Every line: yyyy/mm/dd hh:mm:ss message.
      ASSERT_FALSE(fresh.empty());
      std::size_t start = 0;
      while (start < fresh.size()) {
        const std::size_t end = fresh.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = fresh.substr(start, end - start);
        ASSERT_GE(line.size(), 20u) << line;
        for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
          EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
        }
        EXPECT_EQ(line.substr(4, 1) + line.substr(7, 1) + line.substr(10, 1) + line.substr(13, 1) +
                      line.substr(16, 1) + line.substr(19, 1),
                  "// :: ") << line;
        start = end + 1;
      }
    }
  }
}

TEST(StrovinProcess, OldDataFolderIsCarriedOver) {
  TempTree tree;
  const fs::path old = tree.Home() / ".config" / "FennikGate";
  fs::create_directories(old);
  WriteFile(old / "device.key", "k");
  WriteFile(old / "known_hosts.json", "{}");
  RunAndQuit(tree, {});
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(ReadFile(tree.ConfigData() / "device.key"), "k");
  EXPECT_EQ(ReadFile(tree.ConfigData() / "known_hosts.json"), "{}");
  EXPECT_TRUE(fs::exists(tree.ConfigData() / "strovin.log"));
}

TEST(StrovinProcess, SecondInstanceExitsSilentlyAndQuitCommandEndsTheFirst) {
  TempTree tree;
  StrovinProcess first(tree, {});
  ASSERT_EQ(first.StartResult(), 0u);
  win::HWND hwnd = WaitForControlWindow(first);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(RegString(win::HKEY_CURRENT_USER, "AppPath"), first.Exe().string());  // normal start registers

  const fs::path log = tree.ConfigData() / "strovin.log";
  // The agent's start line, then its first failed attempt, mark the end of the first one's logging
  // (its next attempt comes a second later).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFile(log).find("servidor: ") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string before = ReadFile(log);
  ASSERT_NE(before.find("escuchando en \\\\.\\pipe\\Strovin, servidor 127.0.0.1:1"), std::string::npos) << before;

  StrovinProcess second(tree, {"-server", "127.0.0.1:1"});
  Ended e = second.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(ReadFile(log).substr(0, before.size()), before);  // the first one retries meanwhile
  EXPECT_EQ(ReadFile(log).find("no se pudo abrir"), std::string::npos);
  EXPECT_TRUE(first.Running());

  // The mutex belongs to the session: a start in another session gets past it, and then finds the
  // pipe, which is the machine's, taken by the first.
  {
    StrovinProcess other(tree, {}, std::nullopt, 2);
    e = other.Wait();
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 1u);
    EXPECT_NE(ReadFile(log).find("no se pudo abrir \\\\.\\pipe\\Strovin (¿otra copia de Strovin corriendo?): el pipe ya "
                                 "existe: otra copia de Strovin (u otro programa) lo está usando"),
              std::string::npos)
        << ReadFile(log);
    EXPECT_TRUE(first.Running());
  }

  // The status commands keep the loop running.
  EXPECT_TRUE(win::PostMessage(hwnd, win::WM_COMMAND, 4038, 0));
  EXPECT_TRUE(win::PostMessage(hwnd, win::WM_COMMAND, 4027, 0));
  EXPECT_TRUE(win::PostMessage(hwnd, win::WM_COMMAND, 4030, 0));
  e = first.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0u) << e.err;
  EXPECT_EQ(win::FindWindow("StrovinControl", nullptr), nullptr);

  // With the first gone a new one runs, and WM_CLOSE ends it as well.
  StrovinProcess third(tree, {});
  hwnd = WaitForControlWindow(third);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(win::PostMessage(hwnd, win::WM_CLOSE, 0, 0));
  e = third.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0u);
}

// Starts Strovin with its port mapped on router, then ends it with end; it must stop in order: the
// mapping deleted, exit code 0, the log closed after its last line.
void EndsInOrder(const std::function<void(StrovinProcess&)>& end, std::vector<std::string> extraEnv = {},
                 std::optional<win::DWORD> session = std::nullopt) {
  TempTree tree;
  MappingRouter router;
  WriteFile(tree.Bin() / "strovin.json", kMappingConfig);
  extraEnv.push_back("HALVEK_SSDP_ADDR=" + router.d.SSDPAddr());
  StrovinProcess p(tree, {}, std::nullopt, session, extraEnv);
  ASSERT_EQ(p.StartResult(), 0u);
  ASSERT_NE(WaitForControlWindow(p), nullptr);
  const fs::path log = tree.ConfigData() / "strovin.log";
  ASSERT_TRUE(router.d.WaitUntil([&] { return ReadFile(log).find("abierto en el router") != std::string::npos; },
                                 std::chrono::seconds(30)))
      << ReadFile(log);
  EXPECT_TRUE(router.d.Actions("DeletePortMapping").empty());
  end(p);
  Ended e = p.Wait();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0u) << e.err;
  EXPECT_EQ(router.d.Actions("DeletePortMapping").size(), 1u) << ReadFile(log);
}

TEST(StrovinProcess, TermAndHangUpStopTheAgentInOrder) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EndsInOrder([sig](StrovinProcess& p) { ASSERT_EQ(::kill(static_cast<pid_t>(p.Pid()), sig), 0); });
  }
}

TEST(StrovinProcess, TheEndOfTheLogindSessionStopsTheAgentInOrder) {
  testsupport::LogindDouble logind;
  if (!logind.Ok()) GTEST_SKIP() << "no private bus with the logind double";
  ASSERT_TRUE(logind.AddSession("7", static_cast<unsigned>(geteuid()), "tester", true));
  EndsInOrder([&](StrovinProcess&) { ASSERT_TRUE(logind.RemoveSession("7")); },
      {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.Address(), "XDG_SESSION_ID=7"});
}

}  // namespace
