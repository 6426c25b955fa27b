// The settings of the program: defaults, the registry (the user's tree and the machine's, the
// fixed password in the protected key), the full set written back, and their effect on the server.
// Only the main thread reads, writes and applies them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "rfb/vncauth.h"
#include "win/sys/Registry.h"

class vncServer;
class vncProperties;

constexpr char kSettingsKey[] = "Software\\Orvane";
constexpr char kSettingsVersion[] = "2.43b";

// What the settings ask of the modules beside the server; each does nothing until it is installed.
class vncPropertiesHost {
 public:
  virtual ~vncPropertiesHost() = default;
  virtual void SendHostMode() = 0;         // the gateway client tells Strovin of host mode
  virtual void EnableGateway() = 0;        // the main window starts using the gateway
  virtual void DisableGateway() = 0;
  virtual void UpdatePasswordField() = 0;  // the main window shows the password in force
  virtual void SettingsApplied(const vncProperties& settings) = 0;  // last step of every Apply
};

// The settings before the application has set its host: no main window, no gateway client.
class vncSettingsOnlyHost : public vncPropertiesHost {
 public:
  void SendHostMode() override {}
  void EnableGateway() override {}
  void DisableGateway() override {}
  void UpdatePasswordField() override {}
  void SettingsApplied(const vncProperties&) override {}
};

// Stored in HKEY_CURRENT_USER of the interactive user.
struct vncUserSettings {
  int connectionMode = 0;
  bool useGate = true;
  std::string userIdentity;  // at most 49 bytes
  bool connectionLogging = true;
  int remoteControlQuality = 0, remoteControlCompression = 2, remoteControlColors = 0, remoteControlServerScale = 1;
  bool remoteControlViewOnly = false, remoteControlWallpaper = false, remoteControlDisableInput = false,
       remoteControlBlackScreen = false, remoteControlScaling = true, remoteControlAutoscaling = true;
  int remoteControlScaleBy = 100;
  bool remoteControlShowRemoteCursor = true;
  int presentationQuality = 0, presentationCompression = 2, presentationColors = 0, presentationServerScale = 1;
  bool presentationSingleWindow = false;
  std::string presentationSWName;  // at most 254 bytes
  std::string invitationSubject;   // at most 128 bytes
  std::string invitationText;      // at most 512 bytes, line breaks as %0D%0A
  bool presentationWallpaper = false;  // memory only
};

// Stored in HKEY_LOCAL_MACHINE when it is writable, else in HKEY_CURRENT_USER.
struct vncMachineSettings {
  bool logging = false, allowProperties = false, incomingConnections = true, localInputsDisabled = true,
       inputsEnabled = true;
  int fileTransferEnabled = 1;  // 0 off, 1 always, 2 after confirmation
  int lockSetting = 0, connectPriority = 0;
  bool vncCompat = false, allowShutdown = true;
  // 0 no host mode, 1 start-up shortcut, 2 service, 3 host mode without automatic start.
  int startMode = 0;
  std::array<std::uint8_t, rfb::StoredPasswordSize> password{};  // enciphered
  bool singleWindow = false;  // memory only, with its name
  std::string singleWindowName;
};

class vncProperties {
 public:
  vncProperties() { LoadDefaults(); }
  ~vncProperties();  // wipes the fixed password
  vncProperties(const vncProperties&) = delete;
  vncProperties& operator=(const vncProperties&) = delete;

  // Keeps the server; defaults, Load (which applies), Save.
  void Init(vncServer* server);
  void SetHost(vncPropertiesHost* host) { host_ = host; }  // not owned
  void LoadDefaults();
  void Load();
  void Save();
  void Apply();
  // The installation mode: stores both, saves and applies.
  void SetHostModeFromCommandLine(int startMode, const std::uint8_t password[rfb::StoredPasswordSize]);
  // The start mode asked of the server is in force (applied) or was refused: a refused one gives way
  // to the mode in force before, also in what is stored.
  void StartModeSettled(int mode, bool applied);
  int CommittedStartMode() const { return committedStartMode_; }
  // "Language" ("", "es" or "en") written at once to the user's tree, also in no-save mode.
  bool SaveLanguage(const std::string& language);

  const vncUserSettings& User() const { return user_; }
  const vncMachineSettings& Machine() const { return machine_; }
  vncUserSettings& EditUser() { return user_; }
  vncMachineSettings& EditMachine() { return machine_; }
  // HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER: where the machine settings went last; null before.
  win::HKEY MachineRoot() const { return machineRoot_; }
  void SetSheetShown(bool on) { sheetShown_ = on; }
  bool SheetShown() const { return sheetShown_; }
  // The settings sheet, modal on the main thread, from the given page (0 General ... 5 Host Mode);
  // ignored while it is shown. OK or Apply with changes saves and applies.
  void Show(int firstPage);

 private:
  void LoadMachine(win::HKEY root);
  void LoadUser();
  void SaveMachine(win::HKEY key, bool machineHive);
  void SaveUser();

  vncServer* server_ = nullptr;
  vncSettingsOnlyHost nullHost_;
  vncPropertiesHost* host_ = &nullHost_;
  vncUserSettings user_;
  vncMachineSettings machine_;
  win::HKEY machineRoot_ = nullptr;
  bool sheetShown_ = false;
  int committedStartMode_ = 0;  // the start mode last in force
};

// The registry readers of the settings: the current value stays unless the stored one fits.
// A number: a 4-byte REG_DWORD.
int ReadSettingNumber(win::HKEY key, const char* name, int current);
// A text: REG_SZ only (any other type reads as empty), cut to size - 1 bytes between characters.
std::string ReadSettingText(win::HKEY key, const char* name, std::size_t size);
// The password: any type, at most 8 bytes, copied over the current bytes; false when not read.
bool ReadSettingPassword(win::HKEY key, const char* name, std::uint8_t password[rfb::StoredPasswordSize]);

// The invitation texts as stored: the old product names are replaced, both are cut by characters,
// the body decoded and encoded again.
void NormaliseInvitation(std::string& subject, std::string& body);
// As loaded: besides, a stored text with "$$link$$" (an old template) empties both.
void NormaliseLoadedInvitation(std::string& subject, std::string& body);
