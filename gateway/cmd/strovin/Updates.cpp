// Installed version and installer start for the agent's update task.
#include "gateway/cmd/strovin/Updates.h"

#include <vector>

#include "gateway/cmd/strovin/Logger.h"
#include "gateway/internal/actualiza/instalador.h"
#include "win/core/LastError.h"
#include "win/sys/Process.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageBox.h"

namespace strovin {
namespace {

// Reads, records and removes the installed version in the installer's uninstall key, and starts an
// update. The three registry functions build the same key and ask for the same 32-bit view, so
// what RecordInstalledVersion writes is what InstalledVersion finds. ApplyUpdate picks the
// arguments and the consent step by account, then leaves the file checks and the start to
// IniciarInstalador.
constexpr std::size_t kMaxVersionUnits = 64;
constexpr const char* kUserInstallerParameters = "/SILENT /SUPPRESSMSGBOXES /NORESTART /SP- /REABRIR=1";

// UTF-16 units of UTF-8 text: two for each 4-byte sequence, one for every other character.
std::size_t Utf16Units(const std::vector<win::BYTE>& text) {
  std::size_t units = 0;
  for (win::BYTE b : text) {
    // Continuation bytes (10xxxxxx) add nothing and a lead byte from 0xF0 up adds two: "2.0é" is
    // five bytes but four units, and a lone emoji of four bytes is two.
    if ((b & 0xC0) != 0x80) units += (b >= 0xF0) ? 2 : 1;
  }
  return units;
}

std::string UninstallKey() { return std::string(kUninstallKeyBase) + kInstallerAppId + "_is1"; }

}  // namespace

std::string InstalledVersion() {
  win::RegKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, UninstallKey(), win::KEY_READ | win::KEY_WOW64_32KEY) != 0) return {};
  win::DWORD type = 0;
  std::vector<win::BYTE> data;
  if (key.QueryValue("DisplayVersion", type, data) != 0 || type != win::REG_SZ) return {};
  // Measured on the raw data, before the cut at the first NUL, so whatever is stored after a NUL
  // counts towards the limit too.
  if (Utf16Units(data) > kMaxVersionUnits) return {};
  std::string text(data.begin(), data.end());
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

wire::Error RecordInstalledVersion() {
  win::RegKey key;
  win::LONG rc = key.Create(win::HKEY_LOCAL_MACHINE, UninstallKey(), win::KEY_ALL_ACCESS | win::KEY_WOW64_32KEY);
  // Each step runs only while rc is 0, so rc ends up holding the first failure.
  if (rc == 0) rc = key.SetString("DisplayVersion", kProductVersion);
  if (rc == 0) return {};
  std::string why = win::FormatMessageText(static_cast<win::DWORD>(rc));
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  return wire::Error::New("versión instalada: " + (why.empty() ? "error " + std::to_string(rc) : why));
}

void ForgetInstalledVersion() {
  // The view must match the one used for writing; the result is dropped, so a key that is already
  // gone is no error.
  win::RegDeleteKeyEx(win::HKEY_LOCAL_MACHINE, UninstallKey().c_str(), win::KEY_WOW64_32KEY);
}

std::string UpdateConsentText(const std::string& version) {
  return "Hay una nueva versión de Orvane (" + version +
         ").\n\n¿Instalarla ahora? Se pedirán permisos de administrador y Orvane se cerrará un momento.\n\n"
         "There is a new version of Orvane (" +
         version + "). Install it now?";
}

bool ApplyUpdate(const std::string& path, const std::string& version, const std::string& sha, bool asSystem,
                 Logger* log) {
  std::vector<std::string> args;
  if (asSystem) {
    // The installer's log lands beside it: "/d/setup" gives "/LOG=/d/setup.log".
    args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/LOG=" + path + ".log"};
  } else {
    const int answer = win::MessageBox(nullptr, UpdateConsentText(version).c_str(), kUpdateBoxCaption,
                                       win::MB_YESNO | win::MB_ICONQUESTION | win::MB_SETFOREGROUND | win::MB_TOPMOST);
    // Closing the box or failing to show it gives something other than IDYES, so only an explicit
    // Yes goes on.
    if (answer != win::IDYES) return false;
    // The constant is one string; splitting it gives the five separate arguments that the start
    // needs.
    args = win::CommandLineToArgv(kUserInstallerParameters);
  }
  // Without the system account the start is elevated. False covers both a refusal and a failed
  // start, and only the failure leaves a log line.
  if (wire::Error e = actualiza::IniciarInstalador(path, sha, args, !asSystem)) {
    if (log != nullptr) log->Log("actualización: " + e.Message());
    return false;
  }
  return true;
}

}  // namespace strovin
