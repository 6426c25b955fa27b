// logind's signals as WM_WTSSESSION_CHANGE: one watch for the process while any window is registered.
#include "win/ui/SessionNotification.h"

#include <map>
#include <memory>
#include <mutex>

#include "win/core/LastError.h"
#include "win/sys/Logind.h"
#include "win/sys/Sessions.h"
#include "win/ui/MessageQueue.h"

namespace win {
namespace {

struct Registry {
  std::mutex lock;  // the windows and the active session; never held while the watch is made or ended
  std::map<HWND, DWORD> windows;
  std::string active;  // seat0's active session as last seen
  std::string own;     // this process's session when the watch began
  std::unique_ptr<logind::Watch> watch;
  std::mutex watchLock;  // making and ending the watch
};

Registry& R() {
  static auto* r = new Registry;  // kept until the process ends: the watch's thread may still post
  return *r;
}

void Post(WPARAM change, const std::string& id, bool mine) {
  DWORD number = 0;
  if (!logind::SessionNumber(id, number)) return;
  Registry& r = R();
  std::lock_guard g(r.lock);
  for (const auto& [hwnd, flags] : r.windows)
    if (mine || (flags & NOTIFY_FOR_ALL_SESSIONS) != 0) PostMessage(hwnd, WM_WTSSESSION_CHANGE, change, number);
}

void OnNotice(logind::Notice notice, const std::string& id) {
  std::string own;
  {
    std::lock_guard g(R().lock);
    own = R().own;
  }
  switch (notice) {
    case logind::Notice::SessionNew: Post(WTS_SESSION_LOGON, id, id == own); break;
    case logind::Notice::SessionRemoved: Post(WTS_SESSION_LOGOFF, id, id == own); break;
    case logind::Notice::Lock: Post(WTS_SESSION_LOCK, id, id == own); break;
    case logind::Notice::Unlock: Post(WTS_SESSION_UNLOCK, id, id == own); break;
    case logind::Notice::ActiveSession: {
      std::string before;
      {
        std::lock_guard g(R().lock);
        before = R().active;
        R().active = id;
      }
      if (before == id) break;
      if (!before.empty()) Post(WTS_CONSOLE_DISCONNECT, before, before == own);
      Post(WTS_CONSOLE_CONNECT, id, id == own);
      break;
    }
  }
}

}  // namespace

BOOL WTSRegisterSessionNotification(HWND hwnd, DWORD flags) {
  if (hwnd == nullptr || flags > NOTIFY_FOR_ALL_SESSIONS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Registry& r = R();
  {
    std::lock_guard g(r.lock);
    r.windows[hwnd] = flags;
  }
  if (!SessionsFromLogind()) return TRUE;  // no notices to give
  std::lock_guard w(r.watchLock);
  if (!r.watch) {
    std::string active;
    logind::ActiveSessionId(active);
    // A process outside any session of its own is the console's: the one of now, not whichever
    // becomes active later.
    const std::string own = logind::SessionIdOf(CurrentSessionId());
    {
      std::lock_guard g(r.lock);
      r.active = active;
      r.own = own;
    }
    r.watch = std::make_unique<logind::Watch>(OnNotice);
  }
  return TRUE;
}

BOOL WTSUnRegisterSessionNotification(HWND hwnd) {
  Registry& r = R();
  bool last = false;
  {
    std::lock_guard g(r.lock);
    if (r.windows.erase(hwnd) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    last = r.windows.empty();
  }
  if (last) {
    std::unique_ptr<logind::Watch> ending;
    {
      std::lock_guard w(r.watchLock);
      ending = std::move(r.watch);
    }
    ending.reset();  // joins its thread, which may be posting under r.lock
  }
  return TRUE;
}

}  // namespace win
