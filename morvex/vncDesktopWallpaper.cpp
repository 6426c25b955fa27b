// The desktop background during sessions: the wallpaper through the system parameter, Active
// Desktop through the shell, both under the console user's identity when running as the service.
#include "morvex/vncDesktopWallpaper.h"

#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncLog.h"
#include "win/core/LastError.h"
#include "win/display/SystemParameters.h"

std::atomic<bool> g_activeDesktopWasOn{false};

namespace {

// Active Desktop's settings need a shell above 4.70.
constexpr unsigned kShell470 = 0x40046;

char g_noWallpaper[] = "";

// The console user's identity for the calling thread, only when running as the service and not
// impersonating already.
class UserIdentity {
 public:
  UserIdentity() : begun_(IsServiceMode() && !IsImpersonating() && BeginUserImpersonation()) {}
  ~UserIdentity() {
    if (begun_) EndImpersonation();
  }
  UserIdentity(const UserIdentity&) = delete;
  UserIdentity& operator=(const UserIdentity&) = delete;
  bool Failed() const { return IsServiceMode() && !begun_ && !IsImpersonating(); }

 private:
  const bool begun_;
};

}  // namespace

bool HideDesktop() {
  UserIdentity user;
  bool changed = false;
  try {
    changed = win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, g_noWallpaper, win::SPIF_SENDCHANGE) != 0;
    g_activeDesktopWasOn = DisableActiveDesktop();
    vnclog.Print(LL_DETAIL, VNCLOG("Hide desktop"));
  } catch (...) {
    vnclog.Print(LL_ERROR, VNCLOG("HideDesktop catch(...)"));
  }
  return changed;
}

bool RestoreDesktop() {
  UserIdentity user;
  if (user.Failed()) vnclog.Print(LL_ERROR, VNCLOG("Restoring Desktop: impersonating actual user failed!"));
  bool changed = false;
  try {
    if (g_activeDesktopWasOn) EnableActiveDesktop();
    changed = win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, reinterpret_cast<char*>(-1),
                                        win::SPIF_SENDCHANGE) != 0;
    if (changed) win::SetLastError(win::ERROR_SUCCESS);
    vnclog.Print(LL_DETAIL, VNCLOG("Restoring Desktop returned %d"), changed ? 1 : 0);
  } catch (...) {
    vnclog.Print(LL_ERROR, VNCLOG("RestoreDesktop catch(...)"));
  }
  return changed;
}

void RestoreDesktopLeftHidden() {
  UserIdentity user;
  if (win::PutBackKeptWallpaper()) vnclog.Print(LL_ERROR, VNCLOG("desktop background left hidden by an earlier run restored"));
}

bool DisableActiveDesktop() { return GetShellVersion() > kShell470 && IsActiveDesktopOn() && SetActiveDesktop(false); }

void EnableActiveDesktop() {
  if (GetShellVersion() > kShell470) SetActiveDesktop(true);
}

// There is no shell object here to apply the desktop item options to.
bool SetActiveDesktop(bool /*on*/) { return false; }

// Nor shell settings with the desktop-HTML flag.
bool IsActiveDesktopOn() { return false; }

unsigned GetShellVersion() { return 0; }

void vncClientHooks::HideDesktop() { ::HideDesktop(); }
void vncClientHooks::RestoreDesktop() { ::RestoreDesktop(); }
