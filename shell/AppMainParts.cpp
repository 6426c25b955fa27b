// The ini switches, the instance lock, the screen saver, the installation mode's seam and the rule
// for ending Strovin.
#include "shell/AppMainParts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "morvex/ProcessMode.h"
#include "shell/AppMain.h"
#include "shell/CommandLine.h"
#include "shell/vncProperties.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "rfb/vncauth.h"
#include "win/core/LastError.h"
#include "win/display/DesktopSettings.h"
#include "win/display/SystemParameters.h"
#include "win/sys/NamedMutex.h"
#include "win/sys/RegKey.h"

namespace {

// Caps the read at 65536 bytes; whatever an ini file holds beyond that is ignored.
constexpr std::size_t kMaxIniBytes = 1 << 16;
constexpr std::size_t kMaxSecureValueBytes = 80;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can give for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The carriage return counts as blank because the ini file is read in binary mode, where a CRLF
// line keeps it. Text of blanks alone gives an empty string.
std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// As the platform reads an integer from an ini file: an optional sign and the leading digits.
bool NonZero(const std::string& value) { return std::strtol(value.c_str(), nullptr, 10) != 0; }

// Holds the process's one lock for the create, release and close functions below. It is empty
// before CreateInstanceLock, in a later instance and after CloseInstanceLock.
std::unique_ptr<win::NamedMutex>& InstanceLock() {
  static std::unique_ptr<win::NamedMutex> lock;
  return lock;
}

}  // namespace

// Walks the text line by line and takes keys only while inside the wanted section. Section and key
// names match in any case, and a repeated key's last value wins. For "[SETTINGS]" followed by
// "NoSave = 1", the key becomes "nosave", the value "1", and noSave turns on.
IniSwitches ReadIniSwitches(const std::string& path) {
  IniSwitches switches;
  std::ifstream in(path, std::ios::binary);
  if (!in) return switches;
  std::string text(kMaxIniBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early, so gcount and not the stream state tells
  // how much text is real.
  text.resize(static_cast<std::size_t>(in.gcount()));
  bool inSettings = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(at, end - at));
    // Without a final line break end is text.size(), so this steps past the end and the loop stops
    // after the last line.
    at = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      // A header without its closing bracket also leaves the section, so the keys under it are
      // skipped.
      inSettings = close != std::string::npos && Lower(Trim(line.substr(1, close - 1))) == "settings";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inSettings || eq == std::string::npos) continue;
    const std::string key = Lower(Trim(line.substr(0, eq)));
    const std::string value = Trim(line.substr(eq + 1));
    if (key == "nosave") switches.noSave = NonZero(value);
    if (key == "disablecaptureblt") switches.disableCaptureBlt = NonZero(value);
  }
  return switches;
}

void ApplyIniSwitches(const IniSwitches& switches, bool lumaroMode) {
  SetNoSaveMode(lumaroMode || switches.noSave);
  SetCaptureBltDisabled(switches.disableCaptureBlt);
}

// The password decides everything: null options, a missing password and an empty one all end at
// the early return. Past it options can't be null, which is why it is used there without a check.
void ApplyInstallation(vncProperties& properties, const OptionMap* options) {
  const std::string password = options != nullptr ? options->Get("password") : std::string();
  if (password.empty()) {
    // Host mode without a password would take no partner at all; the settings decide later.
    vnclog.Print(LL_ERROR, VNCLOG("installation without a password: nothing stored"));
    return;
  }
  // Only the exact text "1" selects the service (2); an absent option or any other text gives the
  // shortcut (1).
  const int startMode = options->Get("service") == "1" ? 2 : 1;
  std::uint8_t stored[rfb::StoredPasswordSize] = {};
  rfb::EncryptStoredPassword(password.c_str(), stored);
  properties.SetHostModeFromCommandLine(startMode, stored);
  std::fill(std::begin(stored), std::end(stored), std::uint8_t(0));
}

bool ShouldTellStrovinToQuit(bool useGateway, bool startedStrovin, bool oneShotPartner) {
  return useGateway && startedStrovin && !oneShotPartner;
}

// CreateMutex also succeeds when the name exists already, so the last error tells the first
// instance from a later one. It has to be read before any other call can change it. A mutex that
// can't be created counts as not being first.
bool CreateInstanceLock() {
  std::unique_ptr<win::NamedMutex>& lock = InstanceLock();
  lock = win::CreateMutex(true, kInstanceMutexName);
  const bool first = lock != nullptr && win::GetLastError() != win::ERROR_ALREADY_EXISTS;
  // A later instance keeps no handle: the mutex must vanish with the first instance, also while a
  // one-shot partner viewer still runs beside it.
  if (!first) lock.reset();
  return first;
}

// Gives up ownership but keeps the handle, so the name still exists until CloseInstanceLock. Does
// nothing when no lock is held.
void ReleaseInstanceLock() {
  if (InstanceLock()) win::ReleaseMutex(InstanceLock().get());
}

// Ownership goes before the handle. With no lock held both steps do nothing, so a one-shot partner
// viewer can call this at its end too.
void CloseInstanceLock() {
  ReleaseInstanceLock();
  InstanceLock().reset();
}

// True only when this call switched an active saver off. The caller must keep the result and call
// RestoreScreenSaver only on true, or a saver that the user had disabled would be turned on.
bool SuspendScreenSaver() {
  if (IsServiceMode()) return false;
  win::BOOL active = win::FALSE;
  if (!win::SystemParametersInfo(win::SPI_GETSCREENSAVEACTIVE, 0, &active, 0) || !active) return false;
  // ScreenSaverIsSecure: the desktop's own lock setting where it has one, else the registry's.
  const std::optional<bool> desktopLocks = win::DesktopScreenSaverLocks();
  // Three cases: a desktop that says it does not lock leaves the saver alone, one that says it
  // locks skips the registry, and one without an answer falls through to the registry.
  if (desktopLocks && !*desktopLocks) return false;
  win::RegKey desktop;
  if (!desktopLocks && desktop.Open(win::HKEY_CURRENT_USER, "Control Panel\\Desktop", win::KEY_QUERY_VALUE) == win::ERROR_SUCCESS) {
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    // A missing or overlong value is not evaluated, and the saver is then switched off as if it
    // locked.
    if (desktop.QueryValue("ScreenSaverIsSecure", type, data) == win::ERROR_SUCCESS &&
        data.size() <= kMaxSecureValueBytes) {
      long number = 0;
      // A DWORD is put together from its little-endian bytes: 01 00 00 00 gives 1.
      if (type == win::REG_DWORD && data.size() == 4) {
        number = static_cast<long>(data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t(data[3]) << 24);
      } else {
        // Other types are read as decimal text. The string copy adds the terminator that strtol
        // needs, as the registry data may lack one.
        number = std::strtol(std::string(data.begin(), data.end()).c_str(), nullptr, 10);
      }
      if (number == 0) return false;  // a saver that does not lock may run
    }
  }
  return win::SystemParametersInfo(win::SPI_SETSCREENSAVEACTIVE, win::FALSE, nullptr, win::SPIF_SENDCHANGE) != win::FALSE;
}

// Switches the saver on without looking at its earlier state, which SuspendScreenSaver's result
// stands for.
void RestoreScreenSaver() {
  win::SystemParametersInfo(win::SPI_SETSCREENSAVEACTIVE, win::TRUE, nullptr, win::SPIF_SENDCHANGE);
}
