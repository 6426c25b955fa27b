/*
 * Moves the settings between memory, the registry and the running server. Two visitor tables hold
 * the names of the plain values, and loading and saving run different callbacks through them, so
 * both directions agree on names and types. Init covers the whole path: defaults, then Load, which
 * reads the machine's values, adds the user's and calls Apply, and finally Save. The steps share
 * user_ and machine_, where a later source overwrites what an earlier one left. The user's values
 * are read and written while a UserScope is alive, so that it happens under the logged-on user's
 * identity.
 */
#include "shell/vncProperties.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "shell/SecurePassword.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "win/core/Utf8Cut.h"
#include "win/sys/RegKey.h"

namespace {

constexpr char kPasswordValue[] = "Password";
constexpr char kOldGateValue[] = "UseQuorvel";
constexpr char kFileTransferMarkValue[] = "HalvekFTSinPregunta";
constexpr char kLanguageValue[] = "Language";
// These sizes count bytes and include one that ReadSettingText holds back for a terminating zero:
// 50 gives an identity of at most 49 bytes.
constexpr std::size_t kUserIdentitySize = 50, kWindowNameSize = 255;
constexpr std::size_t kSubjectReadSize = 128, kBodyReadSize = 1024;
// These count characters, unlike the read sizes above. NormaliseInvitation applies them to the
// decoded text, where a line break is two characters and not the six of %0D%0A.
constexpr std::size_t kMaxSubject = 128, kMaxBody = 512;
constexpr std::size_t kUserNameSize = 256;

// The user table, each value once, for the loader and the saver alike.
template <typename Number, typename Flag, typename Text>
void VisitUserSettings(vncUserSettings& s, Number number, Flag flag, Text text) {
  // The names are the stored format: after a rename the existing value is no longer found. The
  // callbacks get the field by reference, so the loader can assign to it and the saver can read
  // it.
  number("ConnectionMode", s.connectionMode);
  flag("UseGate", s.useGate);
  // The third argument is the read limit. The saver's callback ignores it and writes the text at
  // its full length.
  text("UserIdentity", s.userIdentity, kUserIdentitySize);
  flag("ConnectionLogging", s.connectionLogging);
  number("RemoteControlQuality", s.remoteControlQuality);
  number("RemoteControlCompression", s.remoteControlCompression);
  number("RemoteControlColors", s.remoteControlColors);
  number("RemoteControlServerScale", s.remoteControlServerScale);
  flag("RemoteControlViewOnly", s.remoteControlViewOnly);
  flag("RemoteControlWallpaper", s.remoteControlWallpaper);
  flag("RemoteControlDisableInput", s.remoteControlDisableInput);
  flag("RemoteControlBlackScreen", s.remoteControlBlackScreen);
  flag("RemoteControlScaling", s.remoteControlScaling);
  flag("RemoteControlAutoscaling", s.remoteControlAutoscaling);
  number("RemoteControlScaleBy", s.remoteControlScaleBy);
  flag("RemoteControlShowRemoteCursor", s.remoteControlShowRemoteCursor);
  number("PresentationQuality", s.presentationQuality);
  number("PresentationCompression", s.presentationCompression);
  number("PresentationColors", s.presentationColors);
  number("PresentationServerScale", s.presentationServerScale);
  flag("PresentationSingleWindow", s.presentationSingleWindow);
  text("PresentationSWName", s.presentationSWName, kWindowNameSize);
  text("InvitationSubject", s.invitationSubject, kSubjectReadSize);
  text("InvitationText", s.invitationText, kBodyReadSize);
}

// The machine table's plain numbers and flags (the file-transfer mode, start mode and password
// have rules of their own).
template <typename Number, typename Flag>
void VisitMachineSettings(vncMachineSettings& s, Number number, Flag flag) {
  // A machine field that is neither listed here nor handled by hand in LoadMachine and
  // SaveMachine, such as singleWindow, is not stored.
  flag("Logging", s.logging);
  flag("AllowProperties", s.allowProperties);
  flag("IncomingConnections", s.incomingConnections);
  flag("LocalInputsDisabled", s.localInputsDisabled);
  flag("InputsEnabled", s.inputsEnabled);
  number("LockSetting", s.lockSetting);
  number("ConnectPriority", s.connectPriority);
  flag("VNC_Compat", s.vncCompat);
  flag("AllowShutdown", s.allowShutdown);
}

// The current flag goes in as 0 or 1 and comes back when nothing fitting is stored. A stored 5
// reads as true just as 1 does.
void ReadFlag(win::HKEY key, const char* name, bool& value) { value = ReadSettingNumber(key, name, value) != 0; }

void WriteNumber(win::HKEY key, const char* name, int value) {
  // The bytes go out lowest first whatever the byte order of the machine, and ReadSettingNumber
  // joins them the same way: 300 is stored as 2C 01 00 00, and -1 as four FF bytes that read back
  // as -1.
  const win::DWORD v = static_cast<win::DWORD>(value);
  const win::BYTE bytes[4] = {win::BYTE(v), win::BYTE(v >> 8), win::BYTE(v >> 16), win::BYTE(v >> 24)};
  win::RegSetValueEx(key, name, win::REG_DWORD, bytes, sizeof bytes);
}

// Without a terminating zero.
void WriteText(win::HKEY key, const char* name, const std::string& text) {
  win::RegSetValueEx(key, name, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text.data()),
                     static_cast<win::DWORD>(text.size()));
}

// The stored bytes are enciphered, so emptiness can be tested only after decryption; a null result
// counts as empty too. The plain buffer is one byte longer than the stored form and is wiped whole
// before it is freed.
bool PasswordIsEmpty(const std::array<std::uint8_t, rfb::StoredPasswordSize>& stored) {
  std::unique_ptr<char[]> plain = rfb::DecryptStoredPassword(stored.data());
  const bool empty = plain == nullptr || plain[0] == '\0';
  if (plain) {
    // Writes through a volatile pointer are kept by the optimiser even though the buffer is freed
    // right after.
    volatile char* p = plain.get();
    for (std::size_t i = 0; i < rfb::StoredPasswordSize + 1; ++i) p[i] = 0;
  }
  return empty;
}

// The search goes on behind the inserted text, so a replacement is not searched again. The
// searched text must not be empty, because an empty one is found at every position.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string CutText(const std::string& text, std::size_t maxBytes) {
  return std::string(win::Utf8PrefixBytes(text, maxBytes));
}

// Impersonates the logged-on user for the scope (in service mode); the user's name, empty for none.
class UserScope {
 public:
  // Impersonation comes first, so that the name asked for is the impersonated user's. If no name
  // can be had it stays empty, which LoadUser and SaveUser take as nobody logged on.
  UserScope() {
    impersonating_ = BeginUserImpersonation();
    char buffer[kUserNameSize] = {};
    if (GetCurrentUserName(buffer, sizeof buffer)) name_ = buffer;
  }
  ~UserScope() {
    if (impersonating_) EndImpersonation();
  }
  // A copy would end the same impersonation a second time.
  UserScope(const UserScope&) = delete;
  UserScope& operator=(const UserScope&) = delete;
  const std::string& Name() const { return name_; }

 private:
  bool impersonating_ = false;
  std::string name_;
};

}  // namespace

// A missing value, another type or a length other than 4 gives back the current value. Callers
// pass the field itself, so defaults and earlier sources survive a value that does not fit.
int ReadSettingNumber(win::HKEY key, const char* name, int current) {
  win::BYTE bytes[4] = {};
  win::DWORD type = 0, size = sizeof bytes;
  if (win::RegQueryValueEx(key, name, &type, bytes, &size) != win::ERROR_SUCCESS || type != win::REG_DWORD ||
      size != sizeof bytes)
    return current;
  return static_cast<int>(win::DWORD(bytes[0]) | win::DWORD(bytes[1]) << 8 | win::DWORD(bytes[2]) << 16 |
                          win::DWORD(bytes[3]) << 24);
}

// Asks twice, first for type and length, then for the bytes. Unlike a number, a missing or
// unfitting text gives an empty string and not the value held before.
std::string ReadSettingText(win::HKEY key, const char* name, std::size_t size) {
  win::DWORD type = 0, length = 0;
  if (size == 0 || win::RegQueryValueEx(key, name, &type, nullptr, &length) != win::ERROR_SUCCESS ||
      type != win::REG_SZ)
    return {};
  std::string text(length, '\0');
  if (length > 0 &&
      win::RegQueryValueEx(key, name, &type, reinterpret_cast<win::BYTE*>(text.data()), &length) != win::ERROR_SUCCESS)
    return {};
  // The second query sets the final length, and the text then ends at its first zero byte, so
  // values stored with or without a terminator read alike. Without a zero, find returns npos and
  // min keeps the full length.
  text.resize(std::min<std::size_t>(length, text.size()));
  text.resize(std::min(text.find('\0'), text.size()));
  return CutText(text, size - 1);
}

bool ReadSettingPassword(win::HKEY key, const char* name, std::uint8_t password[rfb::StoredPasswordSize]) {
  // Reading into a local buffer leaves the caller's password untouched when the query fails. The
  // local copy is wiped on both outcomes.
  std::uint8_t bytes[rfb::StoredPasswordSize] = {};
  win::DWORD type = 0, size = sizeof bytes;
  const bool ok = win::RegQueryValueEx(key, name, &type, bytes, &size) == win::ERROR_SUCCESS;
  if (ok) std::copy(bytes, bytes + std::min<std::size_t>(size, sizeof bytes), password);
  std::fill(std::begin(bytes), std::end(bytes), std::uint8_t(0));
  return ok;
}

void NormaliseLoadedInvitation(std::string& subject, std::string& body) {
  // Emptying both texts makes the settings sheet fall back to the template of the resources, since
  // its FillInvitation fills empty fields.
  if (body.find("$$link$$") != std::string::npos) {
    subject.clear();
    body.clear();
  }
  NormaliseInvitation(subject, body);
}

// Serves loading and the settings sheet alike, so a text passes through it many times. The new
// names contain none of the old ones, so a second pass replaces nothing further.
void NormaliseInvitation(std::string& subject, std::string& body) {
  for (std::string* text : {&subject, &body}) {
    ReplaceAll(*text, "Fennik Remote", "Halvek Remote");
    ReplaceAll(*text, "FennikRemote", "Halvek Remote");
    ReplaceAll(*text, "FennikVoradur", "HalvekVoradur");
  }
  // %0D alone stands for the whole break and %0A is dropped, so the pair gives one line break:
  // a%0D%0Ab becomes a, CR, LF, b, and the loop at the end turns that back into a%0D%0Ab.
  ReplaceAll(body, "%0D", "\r\n");
  ReplaceAll(body, "%0A", "");
  // The cut is made on the decoded text, so it cannot split an escape such as %0D in the middle.
  subject = std::string(win::Utf8PrefixChars(subject, kMaxSubject));
  body = std::string(win::Utf8PrefixChars(body, kMaxBody));
  std::string encoded;
  for (char c : body) {
    if (c == '\n') encoded += "%0A";
    else if (c == '\r') encoded += "%0D";
    else encoded += c;
  }
  body = std::move(encoded);
}

vncProperties::~vncProperties() {
  // The volatile pointer keeps the wipe, which could otherwise be dropped as writes to an object
  // about to end.
  volatile std::uint8_t* p = machine_.password.data();
  for (std::size_t i = 0; i < machine_.password.size(); ++i) p[i] = 0;
}

// The defaults set here count when Load reads nothing, as under IsLumaroMode, where it applies
// what is already in memory. The closing Save then writes the full set, so values that were
// missing become stored ones.
void vncProperties::Init(vncServer* server) {
  server_ = server;
  LoadDefaults();
  Load();
  Save();
}

void vncProperties::LoadDefaults() {
  // Replacing the whole structures also resets the fields held in memory only, so a Load that gets
  // this far drops a chosen single window.
  user_ = vncUserSettings{};
  user_.connectionLogging = !IsNoSaveMode() && !IsLumaroMode();
  machine_ = vncMachineSettings{};
  // The field holds enciphered bytes, so having no password is also written through the cipher and
  // not as plain zeros.
  rfb::EncryptStoredPassword("", machine_.password.data());
}

void vncProperties::Load() {
  // The sheet's pages were filled from these settings and write back into them, so a reload under
  // an open sheet would mix two states.
  if (sheetShown_) {
    vnclog.Print(8, VNCLOG("service helper invoked while Properties panel displayed"));
    return;
  }
  if (!IsLumaroMode()) {
    LoadDefaults();
    bool machineRead = false;
    {
      // The user's tree is read first and the machine's second. A plain value stored in both ends
      // up as the machine's, and one missing from the second keeps what the first gave.
      win::RegKey key;
      if (key.Open(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_READ) == win::ERROR_SUCCESS) {
        vnclog.Print(LL_DETAIL, VNCLOG("Loading machine prefs from HKEY_CURRENT_USER"));
        LoadMachine(win::HKEY_CURRENT_USER);
        machineRead = true;
      }
    }
    {
      win::RegKey key;
      if (key.Open(win::HKEY_LOCAL_MACHINE, kSettingsKey, win::KEY_READ) == win::ERROR_SUCCESS) {
        vnclog.Print(LL_DETAIL, VNCLOG("Loading machine prefs from HKEY_LOCAL_MACHINE"));
        LoadMachine(win::HKEY_LOCAL_MACHINE);
        machineRead = true;
      }
    }
    // The start mode is the system's also before anything was stored (a first start must not take
    // away a start-up entry or a service that is there).
    if (!machineRead && server_ != nullptr) machine_.startMode = server_->GetStartMode();
    LoadUser();
  }
  // The loaded mode counts as the one in force, which StartModeSettled returns to on a refusal. It
  // is recorded before Apply asks the server for a mode.
  committedStartMode_ = machine_.startMode;
  Apply();
}

void vncProperties::StartModeSettled(int mode, bool applied) {
  if (applied) {
    committedStartMode_ = mode;
    machine_.startMode = mode;
    return;
  }
  if (machine_.startMode != mode) return;  // asked again meanwhile
  vnclog.Print(LL_ERROR, VNCLOG("start mode %d refused; %d stays"), mode, committedStartMode_);
  // Example: 1 is in force, 2 is asked for and refused, so 1 comes back, the tray icon follows it
  // and the registry is rewritten. Apply is not used here because it would ask the server for a
  // start mode again.
  machine_.startMode = committedStartMode_;
  if (server_ != nullptr) server_->SetTrayIconVisible(machine_.startMode > 0);
  Save();
}

void vncProperties::LoadMachine(win::HKEY root) {
  win::RegKey key;
  if (key.Open(root, kSettingsKey, win::KEY_READ) != win::ERROR_SUCCESS) return;
  const win::HKEY k = key.Get();
  VisitMachineSettings(
      machine_, [&](const char* name, int& value) { value = ReadSettingNumber(k, name, value); },
      [&](const char* name, bool& value) { ReadFlag(k, name, value); });
  // A stored 2 without the mark loads as 1, and with the mark it stays 2. SaveMachine writes the
  // mark beside the value, so the old meaning is translated just until the next save.
  const int fileTransfer = ReadSettingNumber(k, "FileTransferEnabled", machine_.fileTransferEnabled);
  // A stored 2 meant "always" before the confirmation existed; the mark tells the new meaning.
  machine_.fileTransferEnabled = fileTransfer == 2 && ReadSettingNumber(k, kFileTransferMarkValue, 0) == 0
                                     ? 1
                                     : fileTransfer;
  // The server's answer outranks the registry: 1 or 2 from it is taken as it is. Only when it
  // reports 0 does UseHostMode decide, giving 3 if set and 0 if not.
  const int systemMode = server_ != nullptr ? server_->GetStartMode() : 0;
  const bool useHostMode = ReadSettingNumber(k, "UseHostMode", machine_.startMode > 0) != 0;
  machine_.startMode = systemMode == 0 && useHostMode ? 3 : systemMode;
  ReadSettingPassword(k, kPasswordValue, machine_.password.data());
  // For the machine's tree the protected password, when it can be read, replaces the one from the
  // plain value. The temporary copy is wiped either way.
  if (root == win::HKEY_LOCAL_MACHINE) {
    std::uint8_t secure[rfb::StoredPasswordSize] = {};
    if (ReadSecurePassword(secure)) std::copy(std::begin(secure), std::end(secure), machine_.password.begin());
    std::fill(std::begin(secure), std::end(secure), std::uint8_t(0));
  }
  // An empty password leaves the start mode as it is (so the service is never removed by a load);
  // host mode with it admits nobody, for the server refuses every viewer without a password.
  if (machine_.startMode > 0 && PasswordIsEmpty(machine_.password))
    vnclog.Print(LL_ERROR, VNCLOG("host mode without a fixed password: no partner can connect"));
}

void vncProperties::LoadUser() {
  // Declared before the key, so the key is destroyed first, while the impersonation still holds.
  UserScope scope;
  if (scope.Name().empty()) {
    vnclog.Print(LL_DETAIL, VNCLOG("Loading user prefs: no user logged on"));
    return;
  }
  vnclog.Print(LL_DETAIL, VNCLOG("Loading settings for user %s"), scope.Name().c_str());
  win::RegKey key;
  if (key.Open(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_READ) != win::ERROR_SUCCESS) return;
  const win::HKEY k = key.Get();
  // Without "UseGate" the older name gives the default.
  user_.useGate = ReadSettingNumber(k, kOldGateValue, user_.useGate) != 0;
  VisitUserSettings(
      user_, [&](const char* name, int& value) { value = ReadSettingNumber(k, name, value); },
      [&](const char* name, bool& value) { ReadFlag(k, name, value); },
      [&](const char* name, std::string& value, std::size_t size) {
        value = ReadSettingText(k, name, size);
      });
  // Comes after the table, so a stored true cannot switch the connection log on in no-save mode.
  if (IsNoSaveMode()) user_.connectionLogging = false;
  NormaliseLoadedInvitation(user_.invitationSubject, user_.invitationText);
}

void vncProperties::Save() {
  if (IsNoSaveMode()) return;
  {
    win::RegKey key;
    // Being able to create or open the machine's key for writing decides where the machine
    // settings go. The user's tree is the second choice, and machineRoot_ remembers which one was
    // taken.
    if (key.Create(win::HKEY_LOCAL_MACHINE, kSettingsKey,
                   win::KEY_QUERY_VALUE | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE) == win::ERROR_SUCCESS) {
      vnclog.Print(LL_DETAIL, VNCLOG("Saving machine prefs to HKEY_LOCAL_MACHINE"));
      machineRoot_ = win::HKEY_LOCAL_MACHINE;
      SaveMachine(key.Get(), true);
    } else if (key.Create(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS) {
      vnclog.Print(LL_DETAIL, VNCLOG("Saving machine prefs to HKEY_CURRENT_USER"));
      machineRoot_ = win::HKEY_CURRENT_USER;
      SaveMachine(key.Get(), false);
    } else {
      vnclog.Print(LL_ERROR, VNCLOG("vncProperties::Save() cannot open registry for machine prefs"));
      return;
    }
  }
  SaveUser();
}

void vncProperties::SaveMachine(win::HKEY key, bool machineHive) {
  VisitMachineSettings(
      machine_, [&](const char* name, int& value) { WriteNumber(key, name, value); },
      [&](const char* name, bool& value) { WriteNumber(key, name, value ? 1 : 0); });
  WriteNumber(key, "FileTransferEnabled", machine_.fileTransferEnabled);
  WriteNumber(key, kFileTransferMarkValue, 1);
  // Stores just whether host mode is on, not which kind. LoadMachine gets kinds 1 and 2 from the
  // server and derives 3 from this flag.
  WriteNumber(key, "UseHostMode", machine_.startMode > 0 ? 1 : 0);
  // In the machine's tree the password goes through WriteSecurePassword and not into the settings
  // key, matching the ReadSecurePassword call in LoadMachine. In the user's tree it is a binary
  // value, still enciphered.
  if (machineHive) {
    if (!WriteSecurePassword(machine_.password.data()))
      vnclog.Print(LL_ERROR, VNCLOG("no se pudo guardar la contrasena fija en la clave protegida"));
  } else {
    win::RegSetValueEx(key, kPasswordValue, win::REG_BINARY, machine_.password.data(),
                       static_cast<win::DWORD>(machine_.password.size()));
  }
  WriteText(key, "Version", kSettingsVersion);
}

void vncProperties::SaveUser() {
  UserScope scope;
  if (scope.Name().empty()) {
    vnclog.Print(LL_DETAIL, VNCLOG("Saving user prefs: no user logged on"));
    return;
  }
  vnclog.Print(LL_DETAIL, VNCLOG("Saving user prefs for user %s"), scope.Name().c_str());
  win::RegKey key;
  if (key.Create(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS) {
    vnclog.Print(LL_ERROR, VNCLOG("vncProperties::Save() failed to open registry for user prefs"));
    return;
  }
  const win::HKEY k = key.Get();
  VisitUserSettings(
      user_, [&](const char* name, int& value) { WriteNumber(k, name, value); },
      [&](const char* name, bool& value) { WriteNumber(k, name, value ? 1 : 0); },
      [&](const char* name, std::string& value, std::size_t) { WriteText(k, name, value); });
  // The table has written UseGate by now, so the older name is no longer needed as a default and
  // must not linger beside it.
  win::RegDeleteValue(k, kOldGateValue);
}

// Writes the one value without going through Save, so its no-save check does not apply. The result
// tells whether the key could be opened or created.
bool vncProperties::SaveLanguage(const std::string& language) {
  UserScope scope;
  win::RegKey key;
  if (key.Create(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS) return false;
  WriteText(key.Get(), kLanguageValue, language);
  return true;
}

void vncProperties::Apply() {
  // Without a server nothing is applied, and the host is not told either.
  if (server_ == nullptr) return;
  server_->SetIdentityName(user_.userIdentity.c_str());
  server_->SetLogging(machine_.logging);
  server_->SetConnectionLog(user_.connectionLogging);
  server_->SetLoopbackOnly(!machine_.vncCompat);  // a change restarts the listener
  server_->SetListening(machine_.incomingConnections);
  server_->SetPartnerMayBlockInput(machine_.localInputsDisabled);
  server_->SetInputsEnabled(machine_.inputsEnabled);
  server_->SetFileTransferMode(machine_.fileTransferEnabled);
  server_->SetLockSetting(machine_.lockSetting);
  server_->SetConnectPriority(machine_.connectPriority);
  server_->SetSingleWindow(machine_.singleWindow);
  server_->SetSingleWindowName(machine_.singleWindowName);
  server_->SetTrayIconVisible(machine_.startMode > 0);
  server_->SetStartMode(machine_.startMode);
  // The password is handed over and host mode announced only while host mode is on, after the
  // server has been asked for the mode.
  if (machine_.startMode > 0) {
    server_->StorePassword(machine_.password.data());
    host_->SendHostMode();
  }
  server_->SetUseGateway(user_.useGate);
  if (user_.useGate) host_->EnableGateway();
  else host_->DisableGateway();
  host_->UpdatePasswordField();
  host_->SettingsApplied(*this);
}

// Expects the password already enciphered and StoredPasswordSize bytes long. Both values are in
// memory before Save, so the stored mode and password belong together.
void vncProperties::SetHostModeFromCommandLine(int startMode, const std::uint8_t password[rfb::StoredPasswordSize]) {
  machine_.startMode = startMode;
  std::copy(password, password + rfb::StoredPasswordSize, machine_.password.begin());
  Save();
  Apply();
}
