// Strovin's start: the modes (uninstall, install, run), the data folders, the log, strovin.json,
// the agent's settings, and the control window on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gateway/cmd/strovin/AgentRunner.h"
#include "gateway/cmd/strovin/FileConfig.h"
#include "gateway/cmd/strovin/Flags.h"
#include "gateway/cmd/strovin/Registration.h"

namespace strovin {

class Logger;

// What the entry calls outside itself; the defaults are the program's own.
struct EntryHooks {
  AgentFactory newAgent = NewInertAgent;
  // The machine-wide identity folder, or empty when it cannot be used (the caller then uses its own).
  std::function<std::string(Logger& log, bool mayWrite)> ensureMachineID = [](Logger&, bool) { return std::string(); };
  // Whether the process runs as the local system account.
  std::function<bool()> runsAsLocalSystem = [] { return false; };
  // Makes boxes show on the session's display (the consent box); none: they stay unanswered.
  std::function<void()> showBoxesOnDisplay;
  ShowFn show = ShowMessage;
};

// Fills the agent's settings for run mode from the flags-overridden configuration.
AgentConfig MakeAgentConfig(const FileConfig& cfg, bool lumaro, bool portable, const std::string& dataDir,
                            const std::string& identityDir, const std::string& accountToken, Logger* log,
                            const std::vector<std::uint8_t>& updateKey);

// Shows text in the box titled Strovin after logging and flushing it, then ends the process with
// exit code 1 at once: other tasks may still use objects, so no destructors run.
[[noreturn]] void Fatal(Logger* log, const ShowFn& show, const std::string& text);
// The reason file an Orvane that started this program gave it (its descriptor named in the
// environment), taken at the start; TellStarterWhy writes a reason there.
void TakeStarterReasonFile();
void TellStarterWhy(const std::string& text);

// args without the program name; gives the exit code.
int StrovinMain(const std::vector<std::string>& args, const EntryHooks& hooks = {});

}  // namespace strovin
