// Strovin, the gateway: one per user session.
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/cmd/strovin/Entry.h"
#include "gateway/cmd/strovin/Logger.h"
#include "gateway/cmd/strovin/Registration.h"
#include "gateway/internal/maquina/machine_dir.h"
#include "win/display/X11Presenter.h"
#include "win/ui/Controls.h"

namespace {

// The session's display carries the boxes: the connection to it is opened when the first box comes
// (where there is a display) and closed when the last open box is answered, unless the consent box
// asked to keep it. Boxes come from the control window and the agent's tasks at once.
class BoxDisplay {
 public:
  void Enter() {
    std::lock_guard<std::mutex> guard(lock_);
    win::RegisterControlClasses();
    if (open_++ == 0 && HasDisplay() && !win::PresenterRunning()) opened_ = win::StartPresenter();
  }
  void Leave() {
    std::lock_guard<std::mutex> guard(lock_);
    if (--open_ == 0 && opened_ && !kept_) {
      win::StopPresenter();
      opened_ = false;
    }
  }
  void Keep() {
    std::lock_guard<std::mutex> guard(lock_);
    win::RegisterControlClasses();
    kept_ = true;
    win::StartPresenter();
  }

 private:
  // A session without a display keeps its boxes on the standard error, without trying one.
  static bool HasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
  }

  std::mutex lock_;
  int open_ = 0;
  bool opened_ = false, kept_ = false;
};

BoxDisplay& Boxes() {
  static auto* boxes = new BoxDisplay;  // Fatal ends the process from any thread without destructors
  return *boxes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  strovin::EntryHooks hooks;
  hooks.newAgent = strovin::NewAgent;
  hooks.ensureMachineID = [](strovin::Logger& log, bool mayWrite) {
    return maquina::ensureMachineID([&log](std::string_view line) { log.Log(line); }, mayWrite);
  };
  hooks.runsAsLocalSystem = [] { return maquina::IsSystemAccount(); };
  hooks.showBoxesOnDisplay = [] { Boxes().Keep(); };
  // Every box (fatal errors, install, the status box, the host-key warning) waits for its answer on
  // the display; without one it goes to the standard error.
  hooks.show = [](const std::string& title, const std::string& text) {
    Boxes().Enter();
    strovin::ShowMessage(title, text);
    Boxes().Leave();
  };
  return strovin::StrovinMain(args, hooks);
}
