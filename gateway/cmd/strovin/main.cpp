// Strovin, the gateway: one per user session.
#include <string>
#include <string_view>
#include <vector>

#include "gateway/cmd/strovin/Entry.h"
#include "gateway/cmd/strovin/Logger.h"
#include "gateway/internal/maquina/machine_dir.h"
#include "win/display/X11Presenter.h"
#include "win/ui/Controls.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  strovin::EntryHooks hooks;
  hooks.newAgent = strovin::NewAgent;
  hooks.ensureMachineID = [](strovin::Logger& log, bool mayWrite) {
    return maquina::ensureMachineID([&log](std::string_view line) { log.Log(line); }, mayWrite);
  };
  hooks.runsAsLocalSystem = [] { return maquina::IsSystemAccount(); };
  // Only the consent box needs the display, so the connection is opened when it comes.
  hooks.showBoxesOnDisplay = [] {
    win::RegisterControlClasses();
    win::StartPresenter();
  };
  return strovin::StrovinMain(args, hooks);
}
