// The entry's modes and the order of run-mode start.
#include "gateway/cmd/strovin/Entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "gateway/cmd/strovin/ControlWindow.h"
#include "gateway/cmd/strovin/DataFolders.h"
#include "gateway/cmd/strovin/Inventory.h"
#include "gateway/cmd/strovin/Logger.h"
#include "gateway/cmd/strovin/SessionEnd.h"
#include "win/sys/GatewayReason.h"
#include "gateway/cmd/strovin/Updates.h"
#include "win/core/LastError.h"
#include "win/sys/ProcessList.h"

namespace strovin {
namespace {

// How long the entry waits for the agent's run to return after Stop before ending anyway.
constexpr auto kAgentStopWait = std::chrono::seconds(10);

// Parses the flags, then uninstalls, installs or runs the gateway. A run takes the single
// instance, settles the data folder, opens the log, reads the settings and builds the agent, which
// works on a thread of its own while the calling thread keeps the control window's loop. The end
// of that loop stops the agent, with a bounded wait. Errors that rule out going on end in Fatal,
// which does not return, so the code after such a call relies on the checked value.
int InstallMode(const std::string& exePath, const Flags& flags, const EntryHooks& hooks) {
  if (wire::Error e = Register(exePath, flags.IsSet("install"), flags.IsSet("quiet"), hooks.show)) {
    Fatal(nullptr, hooks.show, "registro: " + e.Message());
  }
  // Without it the gateway would never offer an update; like the machine-wide key, it needs the
  // rights that the installer's run has.
  if (wire::Error e = RecordInstalledVersion(); e && flags.IsSet("quiet")) Fatal(nullptr, hooks.show, e.Message());
  Logger collected(false, false);
  const std::string machineDir = hooks.ensureMachineID(collected, true);
  if (machineDir.empty() && !flags.IsSet("quiet")) {
    hooks.show(kBoxTitle,
               "No se pudo preparar el ID del equipo (se requiere administrador); se usará el de cada cuenta.\n\n" +
                   collected.Collected());
  }
  return 0;
}

int RunMode(const std::string& exePath, const Flags& flags, const EntryHooks& hooks) {
  // Held in a local until this function returns, so the claim lasts as long as the run. When it
  // cannot be had, the program leaves quietly with 0.
  const auto instance = AcquireSingleInstance();
  if (instance == nullptr) return 0;

  const std::filesystem::path exe(exePath);
  const std::filesystem::path exeDir = exe.parent_path();
  const bool lumaro = flags.IsSet("kz2") || flags.IsSet("kzc2");
  // The Lumaro flags win over nosave: with both given, portable is false and the data goes to the
  // Lumaro folder.
  const bool portable = !lumaro && flags.nosave;
  const Mode mode = lumaro ? Mode::Lumaro : portable ? Mode::Portable : Mode::Normal;
  const std::filesystem::path dataDir = ChooseDataDir(mode, exeDir);
  if (mode == Mode::Normal) Register(exePath, flags.IsSet("install"), flags.IsSet("quiet"), hooks.show);
  // The order matters: making the folder first would leave the old one behind.
  MigrateOldDataDir(dataDir);
  MakeDataDir(dataDir);

  // Shared with the agent's task, which may still log while the process ends.
  static Logger log;
  const auto logPath = dataDir / "strovin.log";
  // Rotation comes before opening, while this process does not yet hold the file.
  RotateLog(logPath, kLogLimit);
  log.OpenFile(logPath);

  auto loaded = LoadFileConfig(exeDir / "strovin.json");
  if (!loaded) Fatal(&log, hooks.show, "strovin.json inválido: " + loaded.error().Message());
  FileConfig cfg = *loaded;
  // A value from the command line replaces the file's; an empty one leaves it alone.
  if (!flags.server.empty()) cfg.server = flags.server;
  if (!flags.fingerprint.empty()) cfg.fingerprint = flags.fingerprint;

  std::vector<std::uint8_t> updateKey;
  // Outside normal mode the key is not even decoded, so a malformed one stops a normal start but
  // not a portable or Lumaro one. An empty vector leaves updates unset further down.
  if (!cfg.updateKey.empty() && mode == Mode::Normal) {
    auto key = DecodeUpdateKey(cfg.updateKey);
    if (!key) Fatal(&log, hooks.show, "strovin.json: " + key.error().Message());
    updateKey = *key;
  }

  // Just the device key and the identity file follow this folder; known hosts, the log and updates
  // stay in the data folder.
  std::string identityDir = dataDir.string();
  if (mode == Mode::Normal) {
    const std::string machineDir = hooks.ensureMachineID(log, hooks.runsAsLocalSystem());
    if (machineDir.empty()) {
      log.Log("aviso: sin ID de equipo; se usa el de esta cuenta (" + dataDir.string() +
              "). Reinstale Halvek Remote para unificarlo.");
    } else {
      identityDir = machineDir;
    }
  }

  AgentConfig agentCfg = MakeAgentConfig(cfg, lumaro, portable, dataDir.string(), identityDir,
                                         lumaro ? std::string() : AccountToken(exeDir, cfg), &log, updateKey);
  agentCfg.warn = [show = hooks.show](const std::string& text) { show(kBoxTitle, text); };
  if (!agentCfg.updateKey.empty()) {
    agentCfg.installedVersion = InstalledVersion;
    // The system-account answer is taken once, when the lambda is made. The log is static, so its
    // address stays good for a late call from the agent.
    agentCfg.applyUpdate = [asSystem = hooks.runsAsLocalSystem(), onDisplay = hooks.showBoxesOnDisplay](
                               const std::string& path, const std::string& version, const std::string& sha) {
      if (!asSystem && onDisplay) onDisplay();
      ApplyUpdate(path, version, sha, asSystem, &log);
    };
  }
  auto created = hooks.newAgent(agentCfg);
  if (!created) {
    Fatal(&log, hooks.show,
          "configuración: " + created.error().Message() + "\n\nRevise strovin.json junto a " + exe.filename().string());
  }
  // Shared because the run thread keeps its own reference alongside this function's.
  std::shared_ptr<AgentRunner> agent = std::move(*created);

  // From here on a signal or the end of the session stops the agent as the quit command does.
  LoopEnd loopEnd;
  // Declared after loopEnd, which its callback uses, so it is destroyed first.
  SessionEnd sessionEnd(
      [&loopEnd] {
        log.Log("Strovin: fin de la sesión o señal de cierre; se detiene");
        loopEnd.End();
      },
      OwnLogindSession());

  // A thread's join has no time limit, so this promise is what allows a timed wait. It is set when
  // Run returns without error; with an error, Fatal ends the process before that line.
  std::promise<void> ended;
  std::future<void> agentEnded = ended.get_future();
  std::thread runAgent([agent, show = hooks.show, done = std::move(ended)]() mutable {
    if (wire::Error e = agent->Run()) {
      log.Log(e.Message());
      Fatal(&log, show, e.Message());
    }
    done.set_value();
  });

  RunControlWindow(*agent, hooks.show, &loopEnd);
  agent->Stop();
  // Leaving with the thread still joinable would call std::terminate, so a late agent is cut off
  // with _Exit. That skips destructors, hence the log is flushed and closed by hand.
  if (agentEnded.wait_for(kAgentStopWait) != std::future_status::ready) {
    // The agent did not let go: end with the process as its tasks would.
    log.Flush();
    log.CloseFile();
    std::_Exit(0);
  }
  runAgent.join();
  log.CloseFile();
  return 0;
}

}  // namespace

AgentConfig MakeAgentConfig(const FileConfig& cfg, bool lumaro, bool portable, const std::string& dataDir,
                            const std::string& identityDir, const std::string& accountToken, Logger* log,
                            const std::vector<std::uint8_t>& updateKey) {
  const std::filesystem::path data(dataDir), identity(identityDir);
  AgentConfig a;
  a.server = cfg.server;
  a.fingerprint = cfg.fingerprint;
  a.keyFile = (identity / "device.key").string();
  a.identityFile = (identity / "identity.key").string();
  a.knownHostsFile = (data / "known_hosts.json").string();
  a.logger = log;
  a.requireE2E = cfg.requireE2E;
  a.p2pListen = cfg.p2pListen;
  a.disableP2P = lumaro || cfg.disableP2P;
  // UPnP is turned off by the file just when the setting was written as false: left out, it gives
  // false here whatever upnp holds; written as true, also false.
  a.disableUPnP = lumaro || (cfg.upnpWritten && !cfg.upnp);
  if (lumaro) {
    a.tag = TrimSpace(cfg.tecnico);
  } else {
    a.accountToken = accountToken;
    a.allowWake = true;
    a.inventory = [] { return CollectInventory(); };
  }
  // Tests the mode again although RunMode already passes an empty key outside normal mode, so the
  // rule holds for other callers too.
  if (!updateKey.empty() && !lumaro && !portable) {
    a.updateKey = updateKey;
    a.updateDir = (data / "actualizacion").string();
    a.updateDelay = std::chrono::seconds(120);
  }
  return a;
}

namespace {

// The Orvane that started this program may have given it a file for the reason it cannot run.
int g_reasonFd = -1;

}  // namespace

// Must run before threads or child processes start, as it changes the environment. The descriptor
// is accepted when the variable names exactly the agreed number and fcntl succeeds, which it does
// not on a closed one; close-on-exec then keeps it from programs started later.
void TakeStarterReasonFile() {
  const char* named = std::getenv(win::GatewayReason::kEnvironmentName);
  if (named != nullptr && std::string(named) == std::to_string(win::GatewayReason::kChildFd) &&
      ::fcntl(win::GatewayReason::kChildFd, F_SETFD, FD_CLOEXEC) == 0)
    g_reasonFd = win::GatewayReason::kChildFd;
  ::unsetenv(win::GatewayReason::kEnvironmentName);  // nothing this program starts takes it for its own
}

void TellStarterWhy(const std::string& text) {
  if (g_reasonFd < 0) return;
  const std::string cut = text.substr(0, win::GatewayReason::kMaxReason);
  // Emptying the file and writing at offset 0 makes a later reason replace an earlier one, with no
  // tail left from a longer text.
  if (::ftruncate(g_reasonFd, 0) == 0) (void)!::pwrite(g_reasonFd, cut.data(), cut.size(), 0);
}

// The reason and the log are written before the box, which may wait for the user. _Exit runs no
// destructors and flushes no streams, hence the explicit flushes; it also lets the agent's thread
// end the process while the main thread is still in its loop.
void Fatal(Logger* log, const ShowFn& show, const std::string& text) {
  TellStarterWhy(text);
  if (log != nullptr) {
    log->Log(text);
    log->Flush();
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  show(kBoxTitle, text);
  std::_Exit(1);
}

int StrovinMain(const std::vector<std::string>& args, const EntryHooks& hooks) {
  TakeStarterReasonFile();
  FlagParse parsed = ParseFlags(args);
  // A negative exit code means the flags were accepted; zero or more means parsing settled the
  // run, and its text is printed.
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitCode;
  }
  const Flags& flags = parsed.flags;

  const std::string exePath = win::CurrentImagePath();
  if (exePath.empty()) {
    std::string why = win::FormatMessageText(win::GetLastError());
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    Fatal(nullptr, hooks.show, "no se pudo obtener la ruta del ejecutable: " + why);
  }
  // Tested before install, so uninstall wins when both flags are given.
  if (flags.uninstall) {
    Unregister();
    ForgetInstalledVersion();
    return 0;
  }
  if (flags.install) return InstallMode(exePath, flags, hooks);
  return RunMode(exePath, flags, hooks);
}

}  // namespace strovin
