// The unattended-access switch run elevated for the settings: pkexec started and waited for beside the
// main window's messages (a hidden window's timer looks at it), its answer turned into the box of the
// refusal in this session, and the settings told once the new mode is in force or refused.
#include <memory>
#include <utility>

#include "morvex/vncLog.h"
#include "res/resource.h"
#include "shell/ServiceControl.h"
#include "shell/UiStrings.h"
#include "win/core/Clock.h"
#include "win/sys/CurrentProcess.h"
#include "win/sys/Process.h"
#include "win/sys/ProcessList.h"
#include "win/ui/MessageBox.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"

namespace {

constexpr char kWatchClass[] = "OrvaneServiceSwitch";
constexpr win::UINT_PTR kPollTimer = 1;
constexpr win::UINT kPollMs = 200;
constexpr std::uint64_t kElevatedWaitMs = 120000;
constexpr win::DWORD kEndWaitMs = 2000;
// pkexec's own codes: the person dismissed the prompt, or was not authorised.
constexpr win::DWORD kPkexecDismissed = 126, kPkexecRefused = 127;

struct PendingSwitch {
  win::Process elevated;
  std::uint64_t deadline = 0;
  std::function<void(bool)> done;
  win::HWND window = nullptr;

  ~PendingSwitch() {
    if (window != nullptr) win::DestroyWindow(window);
    // A prompt still open is ended with the program (pkexec runs as this account until it elevates).
    if (elevated.Id() != 0 && elevated.Wait(0) != win::WAIT_OBJECT_0) {
      elevated.Terminate(1);
      elevated.Wait(kEndWaitMs);
    }
  }
};

std::unique_ptr<PendingSwitch>& Pending() {
  static std::unique_ptr<PendingSwitch> pending;  // main thread only
  return pending;
}

void Finish(win::DWORD code) {
  std::unique_ptr<PendingSwitch> finished = std::move(Pending());
  if (!finished) return;
  if (win::UINT box = ElevatedSwitchBox(code); box != 0) {
    vnclog.Print(LL_ERROR, VNCLOG("service: the elevated switch gave %u"), static_cast<unsigned>(code));
    win::MessageBox(nullptr, UiString(box).c_str(), kServiceCaption, win::MB_OK | win::MB_ICONWARNING);
  }
  std::function<void(bool)> done = std::move(finished->done);
  finished.reset();
  if (done) done(code == 0);
}

win::LRESULT WatchProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message != win::WM_TIMER || wParam != kPollTimer) return win::DefWindowProc(hwnd, message, wParam, lParam);
  PendingSwitch* pending = Pending().get();
  if (pending == nullptr || pending->window != hwnd) return 0;
  if (pending->elevated.Wait(0) == win::WAIT_OBJECT_0) {
    win::DWORD code = 1;
    if (!pending->elevated.GetExitCode(&code)) code = 1;
    Finish(code);
  } else if (win::GetTickCount64() >= pending->deadline) {
    vnclog.Print(LL_ERROR, VNCLOG("service: the elevated switch did not end in time"));
    Finish(kPkexecDismissed);
  }
  return 0;
}

}  // namespace

win::UINT ElevatedSwitchBox(win::DWORD code) {
  switch (code) {
    case 0: return 0;
    case 2: return IDS_SERVICE_NEEDS_PASSWORD;
    case 3: return IDS_SERVICE_INSTALL_FAILED;
    case 4: return IDS_SERVICE_START_FAILED;
    default: return IDS_SERVICE_ADMIN_NEEDED;  // 1, a refused or dismissed prompt, anything else
  }
}

bool StartServiceSwitchElevated(bool on, std::function<void(bool)> done) {
  if (Pending()) return false;  // one at a time; the settings keep the mode in force meanwhile
  auto pending = std::make_unique<PendingSwitch>();
  win::WNDCLASS watch;
  watch.lpfnWndProc = &WatchProc;
  watch.lpszClassName = kWatchClass;
  win::RegisterClass(watch);  // a second registration fails harmlessly
  pending->window = win::CreateWindowEx(0, kWatchClass, "", 0, 0, 0, 0, 0, nullptr, 0, nullptr);
  // The program itself again as root through polkit (pkexec asks the person at the machine and tells
  // the program whose settings are meant).
  win::ProcessStart start;
  start.program = "pkexec";
  start.args = {win::CurrentImagePath(), "-halveksvc", on ? "on" : "off"};
  if (pending->window == nullptr || pending->elevated.Start(start) != win::ERROR_SUCCESS ||
      win::SetTimer(pending->window, kPollTimer, kPollMs) == 0) {
    pending.reset();
    win::MessageBox(nullptr, UiString(IDS_SERVICE_ADMIN_NEEDED).c_str(), kServiceCaption,
                    win::MB_OK | win::MB_ICONWARNING);
    return false;
  }
  pending->deadline = win::GetTickCount64() + kElevatedWaitMs;
  pending->done = std::move(done);
  Pending() = std::move(pending);
  return true;
}

bool ServiceSwitchPending() { return Pending() != nullptr; }

void EndServiceSwitch() { Pending().reset(); }
