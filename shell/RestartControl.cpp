#include "shell/RestartControl.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "morvex/ProcessMode.h"
#include "morvex/vncLog.h"
#include "shell/AppClientHooks.h"
#include "shell/ReconnectAutostart.h"
#include "shell/ReconnectCode.h"
#include "win/core/Clock.h"
#include "win/sys/OwnerOnlyFile.h"
#include "win/sys/Power.h"
#include "win/sys/ProcessList.h"
#include "win/sys/RegKey.h"

namespace restart {
namespace {

// Kept until the process ends: a restart thread may still be counting down during exit.
struct RebootThreads {
  std::mutex lock;
  std::condition_variable done;
  int running = 0;
};
RebootThreads& Threads() {
  static auto* threads = new RebootThreads;
  return *threads;
}

std::string MarkerPath() {
  const std::string data = reconnectcode::DataFolder();
  return data.empty() ? std::string() : data + "/" + kMarkerFile;
}

bool WriteSafeBootEntry() {
  win::RegKey key;
  return key.Create(win::HKEY_LOCAL_MACHINE, kSafeBootKey) == win::ERROR_SUCCESS &&
         key.SetString("", "Service") == win::ERROR_SUCCESS;
}

void DeleteSafeBootEntry() { win::RegDeleteKey(win::HKEY_LOCAL_MACHINE, kSafeBootKey); }

// Time for the answer to reach the partner, then the restart; the shutdown itself does not force
// applications closed.
void RebootThread() {
  win::Sleep(kRebootDelayMs);
  if (!win::InitiateSystemShutdown(win::PowerAction::Reboot))
    vnclog.Print(LL_ERROR, VNCLOG("Orvane: el reinicio no se pudo iniciar"));
  RebootThreads& t = Threads();
  std::lock_guard g(t.lock);
  --t.running;
  t.done.notify_all();
}

bool StartRebootThread() {
  RebootThreads& t = Threads();
  {
    std::lock_guard g(t.lock);
    ++t.running;
  }
  try {
    std::thread(RebootThread).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard g(t.lock);
    --t.running;
    return false;
  }
}

}  // namespace

bool RunBcdedit(const std::string& arguments) {
  if (arguments == " /set {current} safeboot network") return win::SetBootOption("safeboot", "network");
  if (arguments == " /deletevalue {current} safeboot") return win::DeleteBootOption("safeboot");
  return false;
}

int RequestReboot(bool safeMode, std::string& code) {
  code.clear();
  if (IsLumaroMode()) return 1;
  if (safeMode && !IsServiceMode()) return 2;
  // Refused before anything is stored: safe mode where this system has none, and a restart that
  // nothing here may start (it would leave a code waiting for a machine that keeps running).
  if (safeMode && !win::SafeBootAvailable()) return 3;
  if (!win::CanInitiateSystemShutdown(win::PowerAction::Reboot)) return 3;
  // Only the service accepts a code after the restart: outside it none is made.
  if (IsServiceMode() && (!reconnectcode::MakeReconnectCode(code) || !reconnectcode::StoreReconnectCode(code))) {
    code.clear();
    return 3;
  }
  if (!IsServiceMode()) {
    // The program starts again at this user's next logon: the session's autostart entry does it
    // here; the RunOnce value is kept for what reads the registry.
    win::RegKey runOnce;
    if (runOnce.Create(win::HKEY_CURRENT_USER, kRunOnceKey) == win::ERROR_SUCCESS)
      runOnce.SetString(kRunOnceValue, "\"" + win::CurrentImagePath() + "\"");
    // Without it the program would not come back: the restart is refused, nothing left changed.
    if (!WriteReconnectAutostart(win::CurrentImagePath())) {
      vnclog.Print(LL_ERROR, VNCLOG("Orvane: no se pudo crear la entrada de inicio para después del reinicio"));
      ForgetReconnectStart();
      return 3;
    }
  }
  if (safeMode) {
    const std::string marker = MarkerPath();
    if (marker.empty() || !WriteSafeBootEntry() || !RunBcdedit(" /set {current} safeboot network")) {
      DeleteSafeBootEntry();
      reconnectcode::DeleteReconnectCode();
      code.clear();
      return 3;
    }
    win::WriteOwnerOnlyEmptyFile(marker);
  }
  if (!StartRebootThread()) {
    if (!IsServiceMode()) ForgetReconnectStart();
    reconnectcode::DeleteReconnectCode();
    code.clear();
    return 3;
  }
  return 0;
}

void SafeBootCleanup() {
  const std::string marker = MarkerPath();
  std::error_code ec;
  if (marker.empty() || !std::filesystem::exists(marker, ec)) return;
  RunBcdedit(" /deletevalue {current} safeboot");  // the next boot is a normal one
  if (win::CleanBootState() == 0) {
    DeleteSafeBootEntry();
    std::filesystem::remove(marker, ec);
  }
}

bool WaitRebootThreads(unsigned limitMs) {
  RebootThreads& t = Threads();
  std::unique_lock g(t.lock);
  return t.done.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return t.running == 0; });
}

}  // namespace restart

vncClientHooks::RebootResult AppClientHooks::RequestReboot(bool safeMode) {
  RebootResult result;
  result.code = restart::RequestReboot(safeMode, result.text);
  return result;
}

bool AppClientHooks::ReconnectChallenge(std::uint8_t challenge[16]) {
  return reconnectcode::TakeReconnectChallenge(challenge);
}

void AppClientHooks::ReconnectChallengeDone(const std::uint8_t* challenge, bool admitted) {
  reconnectcode::ReconnectChallengeDone(challenge, admitted);
}

bool AppClientHooks::AcceptReconnectResponse(const std::uint8_t* challenge, const std::uint8_t* response) {
  return reconnectcode::CheckReconnectCode(challenge, response);
}
