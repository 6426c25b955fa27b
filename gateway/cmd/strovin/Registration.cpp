// Registration key, single instance and message boxes.
#include "gateway/cmd/strovin/Registration.h"

#include "win/core/LastError.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageBox.h"

namespace strovin {
namespace {

// Registers the program for the user and, on request, for the whole machine, and detects a copy
// already running in the session. Register clears the old keys, then calls SetRegValues for one
// root or both. Registry codes pass through SystemError, which strips the line end from the
// system's text, or gives "error 5" for a code 5 without text. An empty wire::Error means success.
wire::Error SystemError(win::LONG code) {
  std::string text = win::FormatMessageText(static_cast<win::DWORD>(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return wire::Error::New(text);
}

}  // namespace

void ShowMessage(const std::string& title, const std::string& text) {
  win::MessageBox(nullptr, text.c_str(), title.c_str(), win::MB_OK | win::MB_ICONINFORMATION | win::MB_SETFOREGROUND);
}

std::unique_ptr<win::NamedMutex> AcquireSingleInstance() {
  win::DWORD error = 0;
  auto mutex = win::NamedMutex::Create(kInstanceMutex, false, error);
  // Create can return a mutex that already existed, so a non-null result alone does not prove this
  // process is the first.
  if (mutex == nullptr || error == win::ERROR_ALREADY_EXISTS) return nullptr;
  return mutex;
}

wire::Error SetRegValues(win::HKEY root, win::REGSAM view, const std::string& exePath) {
  win::RegKey key;
  if (win::LONG rc = key.Create(root, kRegKey, win::KEY_ALL_ACCESS | view); rc != 0) return SystemError(rc);
  if (win::LONG rc = key.SetString("AppPath", exePath); rc != 0) return SystemError(rc);
  if (win::LONG rc = key.SetString("Version", kVersion); rc != 0) return SystemError(rc);
  return {};
}

void RemoveOldKeys() {
  for (win::HKEY root : {win::HKEY_CURRENT_USER, win::HKEY_LOCAL_MACHINE}) {
    // The sub-key goes first because RegDeleteKey refuses a key that still has sub-keys.
    win::RegDeleteKey(root, "SOFTWARE\\Quorvel\\Router");
    win::RegDeleteKey(root, "SOFTWARE\\Quorvel");  // refused while other sub-keys remain
  }
}

wire::Error Register(const std::string& exePath, bool installWritten, bool quietWritten, const ShowFn& show) {
  RemoveOldKeys();
  // The user's entry is written before the machine's, so a refusal at the machine root leaves the
  // user registered.
  if (wire::Error e = SetRegValues(win::HKEY_CURRENT_USER, 0, exePath)) return e;
  if (!installWritten) return {};
  wire::Error machine = SetRegValues(win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_32KEY, exePath);
  if (machine) {
    // A quiet run shows no box, so the returned error is its only report; otherwise the box
    // explains and the call counts as a success.
    if (quietWritten) return machine.Wrap("no se pudo registrar para todos los usuarios (se requiere administrador)");
    show(kBoxTitle,
         "Registrado para el usuario actual.\n(Para todos los usuarios ejecute -install como administrador.)");
    return {};
  }
  if (!quietWritten) show(kBoxTitle, "Strovin registrado correctamente.");
  return {};
}

void Unregister() {
  win::RegDeleteKey(win::HKEY_CURRENT_USER, kRegKey);
  win::RegDeleteKey(win::HKEY_LOCAL_MACHINE, kRegKey);
  RemoveOldKeys();
}

}  // namespace strovin
