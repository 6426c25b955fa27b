// The user, token and desktop functions over the layer's tokens (win/sys/Tokens.h), sessions and
// desktops (win/sys/Desktops.h).
#include "morvex/UserDesktop.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "morvex/ProcessMode.h"
#include "morvex/globals.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "res/resource.h"
#include "win/core/AsciiCase.h"
#include "win/core/LastError.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/sys/Process.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Registry.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"
#include "win/sys/UserName.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr char kTrayClass[] = "Orvane Tray Icon";
constexpr char kWarningCaption[] = "Orvane";
constexpr char kDefaultUser[] = "Default";
constexpr char kDefaultDesktop[] = "Default";
constexpr char kLogonDesktop[] = "Winlogon";
constexpr std::size_t kMaxVisorId = 20;
constexpr std::size_t kDesktopNameSize = 256;
constexpr win::DWORD kErrorNotLoggedOn = 1245;
constexpr win::DWORD kErrorNoneMapped = 1332;
constexpr win::WPARAM kAddClientParam = 1111;
constexpr win::UINT kModAlt = 0x0001;
constexpr win::UINT kModControl = 0x0002;
// Used for every desktop opened here, whether its name is just read or it becomes the thread's
// desktop.
constexpr win::DWORD kDesktopAccess = win::DESKTOP_READOBJECTS | win::DESKTOP_CREATEWINDOW |
                                      win::DESKTOP_WRITEOBJECTS | win::DESKTOP_SWITCHDESKTOP;

// The user token taken from a named process, which impersonation acts as; without one each
// impersonation looks up the console session's user. Written by the main thread, read by any.
std::mutex g_tokenLock;
win::Token g_userToken;
// Shares g_tokenLock with the token. HalvekLaunchVisor copies it out under the lock, so the lock
// is not held while a process starts.
std::string g_visorProgram;

// Set by BeginUserImpersonation alone. A thread that calls ImpersonateConsoleUser directly keeps
// false here, though it acts as the user.
thread_local bool t_impersonating = false;

// Asked afresh each time, since the answer belongs to the calling thread's present identity.
// BeginUserImpersonation needs true to go ahead, and EndImpersonation takes true to mean there is
// nothing to revert.
bool RunsAsSystem() { return win::sys::FsUid() == 0; }

std::uintptr_t HandleValue(win::HDESK desktop) { return reinterpret_cast<std::uintptr_t>(desktop); }

// The array reference keeps sizeof at the full 256 bytes; a plain pointer would give the pointer's
// size. The name is emptied first because SelectHDESK prints it without looking at the result.
bool DesktopName(win::HDESK desktop, char (&name)[kDesktopNameSize]) {
  win::DWORD needed = 0;
  name[0] = '\0';
  return win::GetUserObjectInformation(desktop, win::UOI_NAME, name, sizeof name, &needed) != win::FALSE;
}

// Copies the whole name with its terminator or leaves the buffer untouched: "Default" needs 8
// bytes, so a size of 7 gives false.
bool CopyName(const char* name, char* buffer, std::size_t size) {
  const std::size_t length = std::strlen(name);
  if (length + 1 > size) return false;
  std::memcpy(buffer, name, length + 1);
  return true;
}

// Digits and one leading '#', at most kMaxVisorId characters.
std::string FilterVisorId(const std::string& id) {
  std::string kept;
  for (char c : id) {
    if (kept.size() >= kMaxVisorId) break;
    // "#12 3#4" becomes "#1234": the space is skipped, and so is the second '#', because something
    // is already kept. HalvekLaunchVisor puts the result on a command line without quotes, which
    // works because no space or quote can get through here.
    if ((c >= '0' && c <= '9') || (c == '#' && kept.empty())) kept += c;
  }
  return kept;
}

// Callback for EnumWindows. It returns TRUE even when a post fails, so one window cannot stop the
// walk before the others are reached.
win::BOOL PostHotKey(win::HWND hwnd, win::LPARAM) {
  // WM_HOTKEY carries the modifiers in the low word and the virtual key in the high one: 2 | 1 = 3
  // and Delete 0x2E give 0x002E0003.
  const win::LPARAM keys = static_cast<win::LPARAM>(kModControl | kModAlt) | (static_cast<win::LPARAM>(win::VK_DELETE) << 16);
  win::PostMessage(hwnd, win::WM_HOTKEY, 0, keys);
  return win::TRUE;
}

}  // namespace

bool GetCurrentUserName(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  // The session is asked before the thread's identity, so a thread still acting as a user who has
  // logged off does not report that name. The result is then true with an empty buffer, and a
  // caller that was impersonating is back on its own identity.
  if (IsWinNT() && IsServiceMode()) {
    win::SessionEntry user;
    if (!win::QuerySessionUser(win::CurrentSessionId(), user)) {
      EndImpersonation();
      return true;
    }
  }
  // GetUserName takes a 32-bit length. Without the clamp a size of 0x100000000 would be cut to 0.
  win::DWORD length = static_cast<win::DWORD>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
  if (win::GetUserName(buffer, &length)) return true;
  const win::DWORD error = win::GetLastError();
  buffer[0] = '\0';
  // An account without a name has no user to name, as a thread that is not logged on.
  if (error == kErrorNotLoggedOn || error == kErrorNoneMapped) return true;
  vnclog.Print(LL_ERROR, VNCLOG("getusername error %d"), static_cast<int>(error));
  return false;
}

bool GetLoggedOnUserName(char* buffer, std::size_t size) {
  if (!GetCurrentUserName(buffer, size)) return false;
  // In service mode the empty name passes through, so the caller can still tell that nobody is
  // logged on. Elsewhere a buffer shorter than 8 bytes makes this fail.
  if (!IsServiceMode() && buffer[0] == '\0') return CopyName(kDefaultUser, buffer, size);
  return true;
}

bool BeginUserImpersonation() {
  // A thread that already acts as another user is no longer root and gets false. A nested caller
  // that ends only what it began therefore leaves the outer impersonation in place.
  if (!IsServiceMode() || !RunsAsSystem()) return false;
  if (!ImpersonateConsoleUser()) return false;
  // Set before GetCurrentUserName, which may itself end the impersonation and clear the flag. Set
  // afterwards, it would claim an impersonation that is already over.
  t_impersonating = true;
  char name[256];
  GetCurrentUserName(name, sizeof name);
  vnclog.Print(LL_DETAIL, VNCLOG("impersonating user %s"), name);
  return true;
}

void EndImpersonation() {
  if (!IsServiceMode() || RunsAsSystem()) return;
  win::RevertToSelf();
  vnclog.Print(LL_DETAIL, VNCLOG("finishing impersonation"));
  t_impersonating = false;
}

bool IsImpersonating() { return t_impersonating; }

void InstallUserImpersonation() {
  UserImpersonation hooks;
  hooks.begin = &BeginUserImpersonation;
  hooks.end = &EndImpersonation;
  hooks.impersonating = &IsImpersonating;
  SetUserImpersonation(hooks);
}

bool ImpersonateConsoleUser() {
  win::Token stored;
  {
    std::lock_guard<std::mutex> guard(g_tokenLock);
    // Copied so that the look-up, the duplication and the impersonation below run without the
    // lock.
    stored = g_userToken;
  }
  // The console's user is not kept: after a log-off and another log-on it is someone else.
  if (!stored.IsValid() && IsServiceMode() && !win::WTSQueryUserToken(win::WTSGetActiveConsoleSessionId(), &stored)) {
    vnclog.Print(LL_ERROR, VNCLOG("WTSQueryUserToken failed (%d)"), static_cast<int>(win::GetLastError()));
  }
  win::Token token;
  if (!win::DuplicateTokenEx(stored, &token)) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to duplicate user token(%d)"), static_cast<int>(win::GetLastError()));
    return false;
  }
  if (!win::ImpersonateLoggedOnUser(token)) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to impersonate user(%d)"), static_cast<int>(win::GetLastError()));
    return false;
  }
  return true;
}

bool TakeUserTokenFromProcess(win::DWORD pid) {
  if (!IsWinNT() || !IsServiceMode()) return true;
  // Comes first, so a failure returns with the thread's identity and the stored token unchanged.
  if (win::RegCloseKey(win::HKEY_CURRENT_USER) != win::ERROR_SUCCESS) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to close current registry hive"));
    return false;
  }
  // From here on the thread is itself again, even if a later step fails, and the process is opened
  // under its own identity.
  win::RevertToSelf();
  t_impersonating = false;
  // Pid 0 does no more than revert: a token stored earlier stays and ImpersonateConsoleUser goes
  // on using it.
  if (pid == 0) return true;
  win::Process process;
  if (const win::DWORD rc = process.Open(pid); rc != win::ERROR_SUCCESS) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to open specified process(%d)"), static_cast<int>(rc));
    return false;
  }
  win::Token token;
  if (!win::OpenProcessToken(pid, &token)) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to get user token(%d)"), static_cast<int>(win::GetLastError()));
    return false;
  }
  // Taken once the new token is in hand, so every failure above leaves the previous one stored.
  std::lock_guard<std::mutex> guard(g_tokenLock);
  g_userToken = std::move(token);
  return true;
}

int OpenUserToken(win::Token* token) {
  if (token == nullptr) return 0;
  // This is the session the process belongs to, while ImpersonateConsoleUser asks for the active
  // console session; the two can differ.
  if (IsServiceMode()) return win::WTSQueryUserToken(win::CurrentSessionId(), token) ? 2 : 0;
  return win::OpenProcessToken(token) ? 2 : 0;
}

bool IsUserAdmin() {
  win::Token token;
  return OpenUserToken(&token) != 0 && token.IsAdministrator();
}

// Looks at this process even in service mode, where IsUserAdmin looks at the session's user, so
// the two can describe different accounts.
bool IsProcessElevated() {
  win::Token token;
  return win::OpenProcessToken(&token) && token.IsElevated();
}

void SetVisorProgram(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_tokenLock);
  g_visorProgram = path;
}

bool HalvekLaunchVisor(const std::string& partnerId) {
  const std::string id = FilterVisorId(partnerId);
  if (id.empty()) return false;
  // Read once and used for both the token and the start, so the process lands in the session whose
  // user it runs as.
  const win::DWORD session = win::CurrentSessionId();
  win::Token token;
  if (!win::WTSQueryUserToken(session, &token)) {
    vnclog.Print(LL_ERROR, VNCLOG("HalvekLaunchVisor: sin usuario en la sesion %lu (%d)"),
                 static_cast<unsigned long>(session), static_cast<int>(win::GetLastError()));
    return false;
  }
  std::string program;
  {
    std::lock_guard<std::mutex> guard(g_tokenLock);
    program = g_visorProgram;
  }
  if (program.empty()) program = win::CurrentImagePath();
  win::ProcessStart start;
  // The path is quoted because it may contain spaces.
  start.commandLine = "\"" + program + "\" -halvekvisor " + id;
  // Built from the user's token; false keeps this process's own environment out of it.
  start.environment = win::CreateEnvironmentBlock(token, false);
  start.session = session;
  win::Process process;
  if (const win::DWORD rc = win::CreateProcessAsUser(token, start, process); rc != win::ERROR_SUCCESS) {
    vnclog.Print(LL_ERROR, VNCLOG("HalvekLaunchVisor: CreateProcessAsUser %d"), static_cast<int>(rc));
    return false;
  }
  return true;
}

bool IsThreadOnInputDesktop(bool quiet) {
  char threadName[kDesktopNameSize];
  char inputName[kDesktopNameSize];
  if (!DesktopName(win::GetThreadDesktop(win::GetCurrentThreadId()), threadName)) return false;
  win::HDESK input = win::OpenInputDesktop(0, win::FALSE, kDesktopAccess);
  if (input == nullptr) {
    // Busy is taken as "still the same desktop", so a passing state does not look like a desktop
    // switch.
    if (win::GetLastError() == win::ERROR_BUSY) return true;
    if (!quiet) vnclog.Print(LL_ERROR, VNCLOG("OpenInputDesktop I"));
    return false;
  }
  const bool named = DesktopName(input, inputName);
  if (!named && !quiet) vnclog.Print(LL_ERROR, VNCLOG("OpenInputDesktop II"));
  if (!win::CloseDesktop(input) && !quiet) vnclog.Print(LL_ERROR, VNCLOG("failed to close input desktop"));
  // Names are compared because two handles to one desktop need not be equal.
  return named && win::EqualsIgnoreCaseAscii(threadName, inputName);
}

bool SelectHDESK(win::HDESK desktop) {
  // Fetched before the switch; afterwards the same call would give the new desktop.
  win::HDESK old = win::GetThreadDesktop(win::GetCurrentThreadId());
  char name[kDesktopNameSize];
  DesktopName(desktop, name);
  vnclog.Print(LL_ERROR, VNCLOG("SelectHDESK to %s (%lx) from %lx"), name,
               static_cast<unsigned long>(HandleValue(desktop)), static_cast<unsigned long>(HandleValue(old)));
  if (!win::SetThreadDesktop(desktop)) {
    vnclog.Print(LL_ERROR, VNCLOG("SelectHDESK:!SetThreadDesktop"));
    return false;
  }
  // On success the previous handle is closed here, and a failure to close it is just logged. When
  // the switch itself fails, desktop remains the caller's to close, as SelectDesktop does.
  if (old != desktop && old != nullptr && !win::CloseDesktop(old)) {
    vnclog.Print(LL_ERROR, VNCLOG("SelectHDESK failed to close old desktop %lx (Err=%d)"),
                 static_cast<unsigned long>(HandleValue(old)), static_cast<int>(win::GetLastError()));
  }
  return true;
}

bool SelectDesktop(const char* name, bool quiet) {
  win::HDESK desktop = name != nullptr ? win::OpenDesktop(name, 0, win::FALSE, kDesktopAccess)
                                       : win::OpenInputDesktop(0, win::FALSE, kDesktopAccess);
  if (desktop == nullptr) {
    if (!quiet) vnclog.Print(LL_ERROR, name != nullptr ? VNCLOG("SelectDesktop") : VNCLOG("OpenInputdesktop2"));
    return false;
  }
  if (!SelectHDESK(desktop)) {
    if (!win::CloseDesktop(desktop) && !quiet) vnclog.Print(LL_ERROR, VNCLOG("SelectDesktop failed to close desktop"));
    return false;
  }
  return true;
}

bool IsInputDesktopSecure() {
  win::HDESK input = win::OpenInputDesktop(0, win::FALSE, kDesktopAccess);
  // Failure counts as secure, a busy desktop included, whereas IsThreadOnInputDesktop treats busy
  // as no change.
  if (input == nullptr) return true;
  char name[kDesktopNameSize];
  const bool named = DesktopName(input, name);
  win::CloseDesktop(input);
  return !named || !win::EqualsIgnoreCaseAscii(name, kDefaultDesktop);
}

bool SimulateCtrlAltDel() {
  vnclog.Print(LL_ALL, VNCLOG("preparing to generate ctrl-alt-del"));
  bool posted = false;
  vnclog.Print(LL_ALL, VNCLOG("spawn ctrl-alt-del thread..."));
  // The desktop is a property of the thread, so a separate one leaves the caller's alone. The
  // lambda writes to a local of this function, which the join below keeps alive and makes
  // readable.
  std::thread worker([&posted] {
    win::HDESK previous = win::GetThreadDesktop(win::GetCurrentThreadId());
    if (!SelectDesktop(kLogonDesktop, false)) {
      vnclog.Print(LL_ALL, VNCLOG("failed to select logon desktop"));
      return;
    }
    vnclog.Print(LL_ALL, VNCLOG("generating ctrl-alt-del"));
    win::EnumWindows(&PostHotKey, 0);
    // Says that the windows were walked, whatever the single posts returned.
    posted = true;
    SelectHDESK(previous);
  });
  worker.join();
  return posted;
}

void InjectCtrlAltDel() {
  const auto send = [](win::BYTE vk, win::DWORD flags) {
    win::keybd_event(vk, win::BYTE(win::MapVirtualKeyA(vk, win::MAPVK_VK_TO_VSC)), flags, 0);
  };
  // Both states are sampled before the first key is sent, as the chord itself would change them.
  // With Control held and Alt up, the sequence is Alt down, Delete down, Delete up, Alt up, and
  // Control stays held.
  const bool control = (win::GetAsyncKeyState(win::VK_CONTROL) & 0x8000) != 0;
  const bool alt = (win::GetAsyncKeyState(win::VK_MENU) & 0x8000) != 0;
  vnclog.Print(LL_ALL, VNCLOG("typing ctrl-alt-del on the display"));
  if (!control) send(win::VK_CONTROL, 0);
  if (!alt) send(win::VK_MENU, 0);
  // The extended flag marks the separate Delete key rather than the one on the numeric keypad.
  send(win::VK_DELETE, win::KEYEVENTF_EXTENDEDKEY);
  send(win::VK_DELETE, win::KEYEVENTF_EXTENDEDKEY | win::KEYEVENTF_KEYUP);
  if (!alt) send(win::VK_MENU, win::KEYEVENTF_KEYUP);
  if (!control) send(win::VK_CONTROL, win::KEYEVENTF_KEYUP);
}

bool LockWorkstation() {
  vnclog.Print(LL_ALL, VNCLOG("locking workstation"));
  if (!win::LockWorkStation()) {
    vnclog.Print(LL_ERROR, VNCLOG("call to LockWorkstation failed"));
    return false;
  }
  return true;
}

bool PostToTray(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  // Looked up on every call, so a tray window created anew is found. True means the message was
  // queued, not that it was handled.
  win::HWND tray = win::FindWindow(kTrayClass, nullptr);
  return tray != nullptr && win::PostMessage(tray, message, wParam, lParam) != win::FALSE;
}

bool PostAddClientToTray() {
  if (PostToTray(g_msgAddClient, kAddClientParam, static_cast<win::LPARAM>(kAddClientParam))) return true;
  // The box is modal: false is returned after someone has dismissed it.
  win::MessageBox(nullptr, LoadUiString(IDS_NO_INSTANCE_CONTACTED).c_str(), kWarningCaption,
                  win::MB_OK | win::MB_ICONWARNING);
  return false;
}
