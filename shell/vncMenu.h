// The tray object: the hidden window "Orvane Tray Icon" on the main thread, the process's address
// for other processes (a second instance hands its request here) and for its own threads, the
// notification icon with its tip and pop-up menu, the settings, and the tray's small dialogs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/AboutBox.h"
#include "shell/ClientListDialog.h"
#include "shell/UpdateRequiredDialog.h"
#include "shell/vncProperties.h"
#include "win/gdi/GdiTypes.h"
#include "win/ui/Menu.h"
#include "win/ui/Messages.h"
#include "win/ui/RemoteWindows.h"
#include "win/ui/Tray.h"

class vncServer;

constexpr char kTrayWindowName[] = "Orvane Tray Icon";  // class and title
constexpr win::UINT kMsgTrayIcon = win::WM_USER + 1;     // the icon's callback
constexpr win::UINT kMsgTrayRcMode = win::WM_USER + 8;   // a second instance started with "rc"
constexpr win::UINT kMsgTrayUpdateRequired = win::WM_USER + 10;
// The process is told to end (a stop signal): the close without the session and start-mode checks.
constexpr win::UINT kMsgTrayQuit = win::WM_USER + 11;
// A hand-over that cannot be carried out: wParam the string id of the box shown for it.
constexpr win::UINT kMsgTrayHandOverRefused = win::WM_USER + 12;
constexpr win::UINT kTrayIconId = 103;
constexpr win::UINT_PTR kTrayRefreshTimer = 1;  // icon and tip, every 5 s
constexpr win::UINT_PTR kTrayClickTimer = 2;    // a single click becomes the menu
constexpr win::UINT kTrayRefreshMs = 5000;
constexpr win::UINT kTrayClickMs = 500;
constexpr win::WPARAM kCmdShowMainWindow = 40518;        // "Request Connection"
constexpr win::WPARAM kCmdDefaultProperties = 40008;
constexpr win::WPARAM kCmdUserPropertiesRefresh = 2057;
constexpr std::size_t kMaxHandOverBytes = 4096;
constexpr std::size_t kMaxTrayAddressText = 127;
// The first port the listener tries (the settings give none; tests set a free one).
constexpr char kPortBaseVariable[] = "HALVEK_PORT_BASE";

class vncMenu {
 public:
  using UserNameReader = std::function<std::string()>;

  explicit vncMenu(vncServer* server);
  // Ends the viewer sessions started here, then the icon, the menu and the window.
  ~vncMenu();
  vncMenu(const vncMenu&) = delete;
  vncMenu& operator=(const vncMenu&) = delete;

  // Creates the window (never shown), loads, saves and applies the settings, starts the 5-s timer,
  // loads the icons and menu 109 and adds the icon. False, with WM_QUIT 0 posted, when the window
  // cannot be made.
  bool CreateTrayWindow();
  win::HWND GetTrayWindow() const { return hwnd_; }
  vncProperties& Properties() { return properties_; }
  // The process's tray object while it exists (the main window and the connect thread ask for it).
  static vncMenu* Instance();
  // Adds or removes the icon once its record has been filled.
  void ShowTrayIcon(bool show);
  // The main window's reminder balloon on the icon.
  void ShowTrayBalloon();
  // The pop-up that a click on the icon shows (submenu 0 of menu 109); null before the window.
  win::HMENU TrayMenu() const;
  // The two images of the icon: no client, clients connected.
  win::HICON IdleIcon() const { return idleIcon_; }
  win::HICON ConnectedIcon() const { return connectedIcon_; }

  // The logged-on user's name; tests put another reader in its place before CreateTrayWindow.
  void SetUserNameReader(UserNameReader reader) { readUserName_ = std::move(reader); }
  // The self-update's download host: the build setting HALVEK_DOWNLOAD_HOST (empty by default).
  void SetDownloadHost(std::string host) { downloadHost_ = std::move(host); }

 private:
  static win::LRESULT WndProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  win::LRESULT Handle(win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  void ApplySettings();
  void OnCommand(win::WPARAM id);
  void OnClose();
  void Quit();  // quit flag, wallpaper back, settings saved, WM_QUIT
  void OnIconCallback(win::LPARAM mouse);
  void OnClientsChanged();
  void OnUserChanged();
  void OnHandOver(const win::COPYDATASTRUCT* data);
  void SelfUpdate();
  bool ClosingAllowed();
  bool MayKillClients();
  bool SessionsRunning();
  bool ClientsConnected();
  void AddTrayIcon();
  void DeleteTrayIcon();
  void UpdateTrayIcon(win::DWORD operation);
  void UpdateMenuStates();
  std::string AddressText();
  void ShowTrayMenu(win::POINT at);
  void RestoreWallpaper();

  vncProperties properties_;
  vncServer* server_;
  AboutBox about_;
  std::unique_ptr<ClientListDialog> clientList_;
  UpdateRequiredDialog updateRequired_;
  win::HWND hwnd_ = nullptr;
  win::HMENU menu_ = nullptr;
  win::HICON idleIcon_ = nullptr;
  win::HICON connectedIcon_ = nullptr;
  win::NOTIFYICONDATA iconRecord_{};
  bool recordFilled_ = false;
  bool iconWanted_ = false;  // the icon was last added, not removed: a new tray gets it again
  std::string userName_;
  UserNameReader readUserName_;
  std::string downloadHost_;
  bool settingsReady_ = false;
  // The click state of the icon: a first left click pending, and where it was.
  bool clickPending_ = false;
  win::POINT clickAt_{};
  win::UINT taskbarCreatedMessage_ = 0;
  win::UINT serviceHelperMessage_ = 0;
  win::UINT propertiesDefaultShowMessage_ = 0;
  win::UINT aboutBoxShowMessage_ = 0;
  std::vector<std::shared_ptr<void>> sessions_;  // viewer sessions started by hand-overs
};
