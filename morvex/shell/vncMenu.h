// The tray object: the hidden window "Orvane Tray Icon" on the main thread, the process's address
// for other processes (a second instance hands its request here) and for its own threads, and the
// settings. Until the tray icon and its menu exist it only takes the hand-over, the rc switch and
// the close.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "morvex/shell/vncProperties.h"
#include "win/ui/Messages.h"
#include "win/ui/RemoteWindows.h"

class vncServer;

constexpr char kTrayWindowName[] = "Orvane Tray Icon";  // class and title
constexpr win::UINT kMsgTrayRcMode = win::WM_USER + 8;   // a second instance started with "rc"
constexpr win::WPARAM kCmdShowMainWindow = 40518;        // "Request Connection"
constexpr std::size_t kMaxHandOverBytes = 4096;
// The first port the listener tries (the settings give none; tests set a free one).
constexpr char kPortBaseVariable[] = "HALVEK_PORT_BASE";

class vncMenu {
 public:
  explicit vncMenu(vncServer* server);
  // Ends the viewer sessions started here, then the window.
  ~vncMenu();
  vncMenu(const vncMenu&) = delete;
  vncMenu& operator=(const vncMenu&) = delete;

  // Creates the window (never shown) and loads, saves and applies the settings. False, with
  // WM_QUIT 0 posted, when the window cannot be made.
  bool CreateTrayWindow();
  win::HWND GetTrayWindow() const { return hwnd_; }
  vncProperties& Properties() { return properties_; }
  // The process's tray object while it exists (the main window and the connect thread ask for it).
  static vncMenu* Instance();
  // Adds or removes the icon once its record has been filled.
  void ShowTrayIcon(bool show);
  // The main window's reminder balloon on the icon.
  void ShowTrayBalloon();

 private:
  static win::LRESULT WndProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  win::LRESULT Handle(win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  void ApplySettings();
  void OnHandOver(const win::COPYDATASTRUCT* data);

  vncProperties properties_;
  vncServer* server_;
  win::HWND hwnd_ = nullptr;
  win::UINT serviceHelperMessage_ = 0;
  std::vector<std::shared_ptr<void>> sessions_;  // viewer sessions started by hand-overs
};
