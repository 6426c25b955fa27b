// Installing, starting and removing the service through the layer's service manager, the
// unattended-access switch, and the server's start mode over the service and the start-up entry.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "shell/ModeDispatch.h"
#include "shell/SecurePassword.h"
#include "shell/ServiceControl.h"
#include "shell/UiStrings.h"
#include "shell/vncProperties.h"
#include "morvex/vncLog.h"
#include "morvex/vncTimedMsgBox.h"
#include "res/resource.h"
#include "rfb/vncauth.h"
#include "win/core/Clock.h"
#include "win/sys/CurrentProcess.h"
#include "win/sys/Process.h"
#include "win/sys/ProcessList.h"
#include "win/sys/RegKey.h"
#include "win/sys/Services.h"
#include "win/sys/Tokens.h"
#include "win/ui/Automation.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"

namespace {

constexpr std::size_t kMaxServiceCommandLine = 2048;
constexpr int kStopPolls = 30;  // one a second while the service stops
constexpr win::DWORD kStopPollMs = 1000;
constexpr std::size_t kMaxCopiedValue = 512;
constexpr char kRemovalValue[] = "ServiceRemovalBy";
constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kPasswordValue[] = "Password";
constexpr int kSuccessBoxPolls = 600;
constexpr win::DWORD kSuccessBoxPollMs = 100;

// Started through pkexec for a user, the program that asked shows the box of the exit code in the
// user's session; the elevated process only logs it.
void Box(win::UINT id) {
  if (IsProcessElevated() && std::getenv("PKEXEC_UID") != nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("service: %s"), UiString(id).c_str());
    return;
  }
  ShowEntryBox(UiString(id), kServiceCaption, win::MB_OK | win::MB_ICONWARNING);
}

std::string ServiceCommandLine() { return "\"" + win::CurrentImagePath() + "\" -service"; }

void SetRemovalMark(win::DWORD pid) {
  win::RegKey key;
  if (key.Create(win::HKEY_LOCAL_MACHINE, kSettingsKey, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS) return;
  if (pid != 0) {
    key.SetDword(kRemovalValue, pid);
  } else {
    key.DeleteValue(kRemovalValue);
  }
}

// The Run value that started the servicehelper mode at logon.
void DeleteServiceHelperRunValue() {
  win::RegKey run;
  if (run.Open(win::HKEY_LOCAL_MACHINE, kRunKey, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS) return;
  std::string text;
  if (run.QueryString(kServiceName, text) == win::ERROR_SUCCESS && text.find("-servicehelper") != std::string::npos)
    run.DeleteValue(kServiceName);
}

bool CopyRegistryValue(const win::RegKey& from, win::RegKey& to, const char* name) {
  win::DWORD type = 0;
  std::vector<win::BYTE> data;
  if (from.QueryValue(name, type, data) != win::ERROR_SUCCESS || data.size() > kMaxCopiedValue) return false;
  return win::RegSetValueEx(to.Get(), name, type, data.data(), static_cast<win::DWORD>(data.size())) ==
         win::ERROR_SUCCESS;
}

void Wipe(std::uint8_t* bytes, std::size_t size) {
  volatile std::uint8_t* p = bytes;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// The user's fixed password and host-mode values move to the machine's keys.
// Root started for a user by pkexec or sudo: that user's account, whose settings are meant; else
// none (the process's own). Only an elevated process takes the word of these variables.
std::optional<std::uint32_t> ElevatingUser() {
  if (!IsProcessElevated()) return std::nullopt;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(text, &end, 10);
    if (errno == 0 && *end == '\0' && uid != 0 && uid < 0xFFFFFFFFul) return static_cast<std::uint32_t>(uid);
  }
  return std::nullopt;
}

void TakeUserSettings() {
  win::RegKey user, machine;
  // The user's hive is read as that user, so it is the user's own and not root's.
  const std::optional<std::uint32_t> asked = ElevatingUser();
  const bool impersonated = asked && win::ImpersonateLoggedOnUser(win::TokenForAccount(*asked));
  const win::LONG opened = user.Open(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_READ);
  if (impersonated) win::RevertToSelf();
  if (opened != win::ERROR_SUCCESS) return;
  if (machine.Create(win::HKEY_LOCAL_MACHINE, kSettingsKey, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS) return;
  win::DWORD type = 0;
  std::vector<win::BYTE> data;
  if (user.QueryValue(kPasswordValue, type, data) == win::ERROR_SUCCESS && data.size() == rfb::StoredPasswordSize)
    WriteSecurePassword(data.data());
  Wipe(data.data(), data.size());
  CopyRegistryValue(user, machine, "UseHostMode");
  CopyRegistryValue(user, machine, "AllowShutdown");
}

bool FixedPasswordSet() {
  std::uint8_t stored[rfb::StoredPasswordSize] = {};
  bool set = false;
  if (ReadSecurePassword(stored)) {
    std::unique_ptr<char[]> plain = rfb::DecryptStoredPassword(stored);
    set = plain && plain[0] != '\0';
    if (plain) Wipe(reinterpret_cast<std::uint8_t*>(plain.get()), std::strlen(plain.get()));
  }
  Wipe(stored, sizeof stored);
  return set;
}

}  // namespace

int InstallService(bool silent) {
  const std::string commandLine = ServiceCommandLine();
  if (commandLine.size() >= kMaxServiceCommandLine) return 1;
  std::unique_ptr<win::ServiceManager> manager = win::OpenServiceManager(true);
  if (!manager) {
    if (!silent) Box(IDS_SERVICE_MANAGER_FAILED);
    return 1;
  }
  win::ServiceConfig config;
  config.name = kServiceName;
  config.displayName = kServiceDisplayName;
  config.commandLine = commandLine;
  config.startType = win::SERVICE_AUTO_START;
  const win::DWORD rc = manager->Create(config);
  if (rc != win::ERROR_SUCCESS) {
    vnclog.Print(LL_ERROR, VNCLOG("service: CreateService %d"), static_cast<int>(rc));
    if (!silent) Box(rc == win::ERROR_SERVICE_EXISTS ? IDS_SERVICE_REGISTERED : IDS_SERVICE_CREATE_FAILED);
    return 1;
  }
  if (!silent) {
    // The mode ends with the process: the box gets its time to be read first (bounded).
    const char* asked = std::getenv("HALVEK_AUTOMATION");
    if (asked != nullptr && std::string(asked) == "1") win::StartAutomation();
    const int before = vncTimedMsgBoxThread::Alive();
    ShowTimedMsgBox(UiString(IDS_SERVICE_INSTALLED), kServiceCaption);
    for (int i = 0; i < kSuccessBoxPolls && vncTimedMsgBoxThread::Alive() > before; ++i) win::Sleep(kSuccessBoxPollMs);
  }
  return 0;
}

int RemoveService() {
  DeleteServiceHelperRunValue();
  std::unique_ptr<win::ServiceManager> manager = win::OpenServiceManager(true);
  if (!manager) return 0;
  win::ServiceInfo info;
  if (manager->Query(kServiceName, info) != win::ERROR_SUCCESS) return 0;
  // The watcher lets the child that removes its own service finish; it does not wait for the stop,
  // since the service waits for it.
  SetRemovalMark(win::GetCurrentProcessId());
  if (manager->Stop(kServiceName) == win::ERROR_SUCCESS && !IsServiceChildMode()) {
    for (int i = 0; i < kStopPolls; ++i) {
      if (manager->Query(kServiceName, info) != win::ERROR_SUCCESS || info.state != win::SERVICE_STOP_PENDING) break;
      win::Sleep(kStopPollMs);
    }
  }
  const win::DWORD rc = manager->Delete(kServiceName);
  if (rc != win::ERROR_SUCCESS) vnclog.Print(LL_ERROR, VNCLOG("service: DeleteService %d"), static_cast<int>(rc));
  SetRemovalMark(0);
  return 0;
}

bool StartServiceNow() {
  std::unique_ptr<win::ServiceManager> manager = win::OpenServiceManager(true);
  if (!manager) return false;
  const win::DWORD rc = manager->Start(kServiceName);
  if (rc != win::ERROR_SUCCESS && rc != win::ERROR_SERVICE_ALREADY_RUNNING) {
    vnclog.Print(LL_ERROR, VNCLOG("service: StartService %d"), static_cast<int>(rc));
    return false;
  }
  return true;
}

bool IsServiceInstalled() {
  std::unique_ptr<win::ServiceManager> manager = win::OpenServiceManager(false);
  win::ServiceInfo info;
  return manager && manager->Query(kServiceName, info) == win::ERROR_SUCCESS;
}

win::DWORD ServiceRemovalBy() {
  win::RegKey key;
  win::DWORD pid = 0;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kSettingsKey, win::KEY_QUERY_VALUE) != win::ERROR_SUCCESS) return 0;
  return key.QueryDword(kRemovalValue, pid) == win::ERROR_SUCCESS ? pid : 0;
}

int SwitchServiceMode(bool on) {
  if (!IsProcessElevated()) {
    Box(IDS_SERVICE_ADMIN_NEEDED);
    return 1;
  }
  if (!on) {
    RemoveService();
    return 0;
  }
  TakeUserSettings();
  if (!FixedPasswordSet()) {
    Box(IDS_SERVICE_NEEDS_PASSWORD);
    return 2;
  }
  if (!IsServiceInstalled() && InstallService(true) != 0) {
    Box(IDS_SERVICE_INSTALL_FAILED);
    return 3;
  }
  if (!StartServiceNow()) {
    Box(IDS_SERVICE_START_FAILED);
    return 4;
  }
  return 0;
}

bool RunServiceSwitchElevated(bool on, std::function<void(bool)> done) {
  if (IsProcessElevated()) {
    const bool switched = SwitchServiceMode(on) == 0;
    if (done) done(switched);
    return true;
  }
  return StartServiceSwitchElevated(on, std::move(done));
}

bool CanInstallService() { return true; }  // a user's switch is elevated through pkexec

int CurrentStartMode() {
  if (IsServiceInstalled()) return 2;
  return IsStartupShortcutPresent() ? 1 : 0;
}

void ApplyStartMode(int mode, std::function<void(bool)> done) {
  auto answer = [done](bool applied) {
    if (done) done(applied);
  };
  if (mode < 0 || mode > 3) return answer(true);
  // One switch at a time: the one under way answers (the settings keep what they asked of it).
  if (ServiceSwitchPending()) return;
  if (mode == 2) {
    auto serviceOn = [done](bool on) {
      if (on && IsStartupShortcutPresent()) DeleteStartupShortcut();
      if (done) done(on);
      if (on && !IsServiceMode()) {
        win::MessageBox(nullptr, UiString(IDS_SERVICE_TAKES_OVER).c_str(), kServiceCaption,
                        win::MB_OK | win::MB_ICONINFORMATION);
        win::PostQuitMessage(0);
      }
    };
    if (IsServiceInstalled()) {
      if (IsStartupShortcutPresent()) DeleteStartupShortcut();
      return answer(true);
    }
    if (!RunServiceSwitchElevated(true, serviceOn)) answer(false);
    return;
  }
  auto entry = [mode] {
    if (mode == 1) {
      if (!IsStartupShortcutPresent()) CreateStartupShortcut();
    } else if (IsStartupShortcutPresent()) {
      DeleteStartupShortcut();
    }
  };
  if (!IsServiceInstalled()) {
    entry();
    return answer(true);
  }
  auto serviceOff = [entry, done](bool off) {
    if (off) entry();
    if (done) done(off);
  };
  if (!RunServiceSwitchElevated(false, serviceOff)) answer(false);
}

bool ApplyStartMode(int mode) {
  auto applied = std::make_shared<std::optional<bool>>();
  ApplyStartMode(mode, [applied](bool ok) { *applied = ok; });
  return applied->value_or(false);
}
