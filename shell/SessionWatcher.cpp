// The session watcher's passes, and the launch of the session child.
#include "shell/SessionWatcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "shell/ServiceControl.h"
#include "morvex/vncLog.h"
#include "win/core/LastError.h"
#include "win/sys/CurrentProcess.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Sessions.h"
#include "win/sys/Tokens.h"

extern char** environ;

namespace {

// The two quotes, the space and "-servicechild" take 16 of these characters, so a program path of
// 275 still fits and one of 276 is refused.
constexpr std::size_t kMaxChildCommandLine = 291;
constexpr win::DWORD kGatewayEndWaitMs = 3000;
constexpr char kUserRuntimeRoot[] = "/run/user";  // systemd-logind's runtime folders, one per uid

// Session numbers are unsigned but logged with %d; 0xFFFFFFFF, the value childSession_ starts
// with, prints as -1.
int AsInt(win::DWORD session) { return static_cast<int>(session); }

// The environment of the child: the session's user (HOME, USER, LOGNAME, SHELL), display and its
// authority over the machine's variables and the layer's switches of this process; never the service's
// own name.
std::vector<std::string> ChildEnvironment(const win::SessionEntry* entry) {
  // Stays without a user when the session has none; the cookie lookup further down tests for that
  // with IsValid.
  win::Token user;
  if (entry != nullptr && entry->hasUser) user = win::TokenForAccount(entry->uid);
  std::vector<std::string> env = win::CreateEnvironmentBlock(user, false);
  // The session's own variables are taken out first, so the values added below are the sole ones
  // and a session without a display gets no stale DISPLAY from the block.
  std::erase_if(env, [](const std::string& e) {
    return e.rfind("DISPLAY=", 0) == 0 || e.rfind("XAUTHORITY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
           e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0;
  });
  // Works as a list of what may pass: a variable of this process goes to the child only when it
  // matches one of the prefixes. HALVEK_ROOT, HALVEK_SESSION and HALVEK_SERVICE_NAME match the
  // general prefix and so have to be excluded by name.
  for (char** e = environ; e && *e; ++e) {
    const std::string entryText(*e);
    const bool layer = (entryText.rfind("HALVEK_", 0) == 0 && entryText.rfind("HALVEK_ROOT=", 0) != 0 &&
                        entryText.rfind("HALVEK_SESSION=", 0) != 0 &&
                        entryText.rfind("HALVEK_SERVICE_NAME=", 0) != 0) ||
                       entryText.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0;  // the machine's bus, where named
    static constexpr std::string_view kSanitizers[] = {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=",
                                                       "LSAN_OPTIONS="};
    const bool sanitizer = std::any_of(std::begin(kSanitizers), std::end(kSanitizers),
                                       [&](std::string_view k) { return entryText.rfind(k, 0) == 0; });
    if (layer || sanitizer) env.push_back(entryText);
  }
  // The user's session bus (the desktop's settings and screen saver are there), where the user's
  // runtime folder holds it as theirs; the child reaches it as the user (win::sessionbus).
  if (entry != nullptr && entry->hasUser && entry->uid != 0) {
    const std::string bus = std::string(kUserRuntimeRoot) + "/" + std::to_string(entry->uid) + "/bus";
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the socket's place fails S_ISSOCK. For
    // uid 1000 the path is /run/user/1000/bus, and it must belong to uid 1000.
    if (lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == entry->uid)
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
  }
  if (entry != nullptr && !entry->display.empty()) {
    env.push_back("DISPLAY=" + entry->display);
    std::string home;
    if (!entry->xauthority.empty()) {
      // The cookie file recorded for the session wins. The one in the user's home is only a
      // fallback, and symlink_status makes a link there count as no cookie.
      env.push_back("XAUTHORITY=" + entry->xauthority);
    } else if (user.IsValid() && win::GetUserProfileDirectory(user, home) && home != "/") {
      const std::string cookie = home + "/.Xauthority";
      std::error_code ec;
      if (std::filesystem::symlink_status(cookie, ec).type() == std::filesystem::file_type::regular)
        env.push_back("XAUTHORITY=" + cookie);
    }
  }
  return env;
}

}  // namespace

SessionWatcherHooks DefaultSessionWatcherHooks() {
  SessionWatcherHooks h;
  h.activeSession = GetActiveConsoleSession;
  h.launch = LaunchSessionChild;
  h.endGateway = KillGatewayInSession;
  h.removalBy = ServiceRemovalBy;
  return h;
}

SessionWatcher::SessionWatcher(SessionWatcherHooks hooks) : hooks_(std::move(hooks)) {}

// The stop flag is tested before each pass, so a Stop that came first means no pass at all. The
// child is ended here, on the thread that owns it, and not in Stop, which touches nothing but the
// flag and the condition.
void SessionWatcher::Run() {
  for (;;) {
    {
      std::lock_guard g(lock_);
      if (stopping_) break;
    }
    Pass();
    // Counted after the pass, so whoever sees the number rise can rely on that pass being
    // finished.
    ++passes_;
    WaitUntil(win::GetTickCount64() + kPassMs, false);
  }
  if (!child_.IsOpen()) return;
  // A child that is removing the service finishes that first (bounded).
  const std::uint64_t deadline = win::GetTickCount64() + kRemovalWaitMs;
  // The grace lasts only while the child is alive, removalBy still names it and the 30000 ms have
  // not run out. It is looked at again every 250 ms.
  while (child_.Wait(0) == win::WAIT_TIMEOUT && hooks_.removalBy && hooks_.removalBy() == child_.Id() &&
         win::GetTickCount64() < deadline) {
    ++passes_;
    // Stop is already set at this point; without ignoreStop each wait would return at once and the
    // loop would spin.
    WaitUntil(std::min(deadline, win::GetTickCount64() + kPassMs / 4), true);
  }
  EndChild();
}

// The flag changes under the lock that WaitUntil holds while testing it, so a waiter cannot miss
// the wake-up between its test and its sleep.
void SessionWatcher::Stop() {
  std::lock_guard g(lock_);
  stopping_ = true;
  wake_.NotifyAll();
}

void SessionWatcher::WaitUntil(std::uint64_t deadline, bool ignoreStop) {
  std::unique_lock g(lock_);
  while ((ignoreStop || !stopping_) && win::GetTickCount64() < deadline) wake_.WaitUntil(g, deadline);
}

// Runs on Run's thread only, so the child and its times need no lock. One pass can both end the
// old child and launch the next.
void SessionWatcher::Pass() {
  const win::DWORD session = hooks_.activeSession();
  const std::uint64_t now = win::GetTickCount64();
  if (child_.IsOpen()) {
    if (child_.Wait(0) == win::WAIT_TIMEOUT) {
      if (childSession_ == session) return;
      vnclog.Print(LL_DETAIL, VNCLOG("servicio: cambio de sesion %d -> %d"), AsInt(childSession_), AsInt(session));
      EndChild();
      // The end was the watcher's own doing, not a failure: the replacement may start further down
      // in this same pass, and the back-off begins anew.
      nextStart_ = now;
      delay_ = kFirstDelayMs;
    } else {
      // Children that keep ending early are followed by waits of 2000, 4000, 8000, 16000, 32000
      // and then 60000 ms. One that lived 15000 ms or more puts the next wait back to 2000.
      const std::uint64_t lived = now - childStart_;
      child_.Close();
      if (lived >= kLongLifeMs) delay_ = kFirstDelayMs;
      nextStart_ = now + delay_;
      delay_ = std::min(delay_ * 2, kMaxDelayMs);
    }
  }
  if (child_.IsOpen() || session == win::kNoConsoleSession || now < nextStart_) return;
  if (hooks_.launch(session, child_) && child_.IsOpen()) {
    childSession_ = session;
    childStart_ = now;
  } else {
    child_.Close();
    // A launch that fails is retried at a fixed interval and leaves delay_ alone, as no child
    // lived or died.
    nextStart_ = now + kLaunchRetryMs;
  }
}

// childSession_ still names the old session here, because Pass changes it only after a launch.
// Strovin is ended after the child, and only on this path, not when the child ends by itself.
void SessionWatcher::EndChild() {
  if (!child_.IsOpen()) return;
  child_.Terminate(0);
  child_.Wait(kEndWaitMs);
  child_.Close();
  if (hooks_.endGateway) hooks_.endGateway(childSession_);
}

win::DWORD GetActiveConsoleSession() { return win::WTSGetActiveConsoleSessionId(); }

bool LaunchSessionChild(win::DWORD session, win::Process& child) {
  return LaunchSessionProgram(win::CurrentImagePath(), session, child);
}

bool LaunchSessionProgram(const std::string& program, win::DWORD session, win::Process& child) {
  const std::string commandLine = "\"" + program + "\" -servicechild";
  if (commandLine.size() > kMaxChildCommandLine) {
    vnclog.Print(LL_ERROR, VNCLOG("servicio: CreateProcessAsUser %d"), 206);  // the name is too long
    return false;
  }
  win::Token own;
  if (!win::OpenProcessToken(&own)) {
    vnclog.Print(LL_ERROR, VNCLOG("servicio: OpenProcessToken %d"), static_cast<int>(win::GetLastError()));
    return false;
  }
  win::Token token;
  if (!win::DuplicateTokenEx(own, &token)) {
    vnclog.Print(LL_ERROR, VNCLOG("servicio: DuplicateTokenEx %d"), static_cast<int>(win::GetLastError()));
    return false;
  }
  // Pass filters this value out beforehand; the test serves direct callers.
  if (session == win::kNoConsoleSession) {
    vnclog.Print(LL_ERROR, VNCLOG("servicio: SetTokenInformation(TokenSessionId) %d"), 87);
    return false;
  }
  win::SessionTable table;
  win::ReadSessionTable(table);
  // A session missing from the table is still launched into, but its child gets no user, display
  // or session bus.
  const auto found = std::find_if(table.sessions.begin(), table.sessions.end(),
                                  [&](const win::SessionEntry& e) { return e.id == session; });
  win::ProcessStart start;
  start.commandLine = commandLine;
  start.session = session;
  start.environment = ChildEnvironment(found != table.sessions.end() ? &*found : nullptr);
  start.workingFolder = "/";
  // The service's own account: the child is the machine's, only placed in the user's session.
  const win::DWORD rc = child.Start(start);
  if (rc != win::ERROR_SUCCESS) {
    vnclog.Print(LL_ERROR, VNCLOG("servicio: CreateProcessAsUser %d"), static_cast<int>(rc));
    return false;
  }
  vnclog.Print(LL_DETAIL, VNCLOG("servicio: Orvane iniciado en la sesion %d (pid %d)"), AsInt(session),
               static_cast<int>(child.Id()));
  return true;
}

void KillGatewayInSession(win::DWORD session) {
  const win::DWORD self = win::GetCurrentProcessId();
  for (const win::ProcessEntry& e : win::FindProcessesByImageName("Strovin.exe")) {
    win::DWORD where = 0;
    // Only this root's sessions: another root's session of the same number is someone else's.
    if (e.pid == self || !win::ProcessSharesRoot(e.pid) || !win::ProcessIdToSessionId(e.pid, &where) ||
        where != session)
      continue;
    win::Process gateway;
    // A process that has gone since the list was made, or that may not be opened, is passed over
    // and the rest are still ended.
    if (gateway.Open(e.pid) != win::ERROR_SUCCESS) continue;
    gateway.Terminate(0);
    gateway.Wait(kGatewayEndWaitMs);
  }
}
