// Desktop handles: heap objects that carry their name; a thread's desktop is kept per thread and
// counted on its handle so that a handle in use is not closed.
#include "win/sys/Desktops.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "win/core/AsciiCase.h"
#include "win/core/LastError.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"

namespace win {

constexpr DWORD kErrorInsufficientBuffer = 122;

// The object's address is the handle. The name and first are set at creation; users changes later,
// under g_lock.
struct DesktopObject {
  std::string name;
  int users = 0;  // threads whose desktop it is
  // Marks the desktop CurrentOfThread makes for a thread. CloseDesktop leaves it alone; the
  // thread's end frees it if no thread uses it then.
  bool first = false;
};

namespace {

constexpr char kDefault[] = "Default";
constexpr char kWinlogon[] = "Winlogon";

// Guards the live set and the users counts. A handle is looked up in the set by address before it
// is dereferenced, since a closed one points to freed memory.
std::mutex g_lock;
std::set<HDESK>& Live() {
  static auto* live = new std::set<HDESK>;  // never destroyed: threads may end after exit starts
  return *live;
}

HDESK NewDesktop(const char* name, bool first) {
  auto* d = new DesktopObject{name, 0, first};
  std::lock_guard<std::mutex> guard(g_lock);
  Live().insert(d);
  return d;
}

// The calling thread's desktop; made on first use and let go when the thread ends.
struct ThreadDesktop {
  HDESK current = nullptr;
  HDESK first = nullptr;
  ~ThreadDesktop() {
    std::lock_guard<std::mutex> guard(g_lock);
    // This comes before the test below: a thread still on its first desktop takes the count from 1
    // to 0 here, and only then can the object be freed. If another thread has moved to that
    // desktop, the count stays above 0 and the object is kept.
    if (current) --current->users;
    if (first && first->users == 0) {
      Live().erase(first);
      delete first;
    }
  }
};
thread_local ThreadDesktop t_desktop;

HDESK CurrentOfThread() {
  if (!t_desktop.current) {
    // NewDesktop locks g_lock itself and the mutex is not recursive, so the guard may start only
    // after it returns.
    t_desktop.first = t_desktop.current = NewDesktop(kDefault, true);
    std::lock_guard<std::mutex> guard(g_lock);
    t_desktop.current->users = 1;
  }
  return t_desktop.current;
}

HDESK Fail(DWORD code) {
  SetLastError(code);
  return nullptr;
}

}  // namespace

HDESK OpenDesktop(const char* name, DWORD, BOOL, DWORD) {
  if (!name || !*name) return Fail(ERROR_INVALID_PARAMETER);
  if (EqualsIgnoreCaseAscii(name, kDefault)) return NewDesktop(kDefault, false);
  if (EqualsIgnoreCaseAscii(name, kWinlogon)) {
    if (sys::FsUid() != 0) return Fail(ERROR_ACCESS_DENIED);
    return NewDesktop(kWinlogon, false);
  }
  return Fail(ERROR_FILE_NOT_FOUND);
}

HDESK OpenInputDesktop(DWORD flags, BOOL inherit, DWORD access) {
  // The choice is made once, at opening: a handle to "Default" keeps that name when the session is
  // locked later.
  return OpenDesktop(IsSessionLocked(CurrentSessionId()) ? kWinlogon : kDefault, flags, inherit, access);
}

BOOL CloseDesktop(HDESK desktop) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!desktop || !Live().count(desktop)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Tested before the count, so closing a thread's first desktop succeeds even while it is in use.
  if (desktop->first) return TRUE;
  if (desktop->users > 0) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  Live().erase(desktop);
  delete desktop;
  return TRUE;
}

HDESK GetThreadDesktop(DWORD threadId) {
  if (threadId != static_cast<DWORD>(gettid())) return Fail(ERROR_INVALID_PARAMETER);
  return CurrentOfThread();
}

BOOL SetThreadDesktop(HDESK desktop) {
  // Gives the thread a current desktop, which is dereferenced below. It must run before the guard,
  // because it locks g_lock too.
  CurrentOfThread();
  std::lock_guard<std::mutex> guard(g_lock);
  if (!desktop || !Live().count(desktop)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (desktop == t_desktop.current) return TRUE;
  // The use moves from the old desktop to the new one: counts of 1 and 0 become 0 and 1, and
  // CloseDesktop then refuses the new one as busy.
  --t_desktop.current->users;
  ++desktop->users;
  t_desktop.current = desktop;
  return TRUE;
}

BOOL GetUserObjectInformation(HDESK desktop, int index, void* info, DWORD length, DWORD* needed) {
  std::string name;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!desktop || !Live().count(desktop)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Copied under the lock, so that a CloseDesktop on another thread cannot free the text while
    // it is used below.
    name = desktop->name;
  }
  if (index != UOI_NAME) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // "Default" needs 8 bytes, 7 and the zero. The size is reported before the length is tested, so
  // a caller can ask for it with a null info.
  const DWORD size = static_cast<DWORD>(name.size() + 1);
  if (needed) *needed = size;
  if (!info || length < size) {
    SetLastError(kErrorInsufficientBuffer);
    return FALSE;
  }
  std::memcpy(info, name.c_str(), size);
  return TRUE;
}

BOOL LockWorkStation() {
  const DWORD rc = SetSessionLocked(CurrentSessionId(), true);
  SetLastError(rc);
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace win
