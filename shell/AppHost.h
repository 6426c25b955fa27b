// What the server and the settings ask of the application around them, routed to the tray window,
// the main window and the gateway client of the process.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "shell/StrovinClient.h"
#include "shell/vncProperties.h"
#include "morvex/vncServer.h"
#include "vncviewer/VNCviewerApp.h"
#include "vncviewer/ViewerGateway.h"

class vncMenu;

class AppHost : public vncServerHost, public vncPropertiesHost {
 public:
  explicit AppHost(vncServer* server) : server_(server) {}
  void SetTray(vncMenu* tray) { tray_ = tray; }

  // vncServerHost
  void SessionsEnded() override;
  void ShowTrayIcon(bool on) override;
  std::string GatewayOwnId() override;
  bool LumaroMode() override;
  int StartMode() override;
  void SetStartMode(int mode) override;

  // vncPropertiesHost
  void SendHostMode() override;
  void EnableGateway() override;
  void DisableGateway() override;
  void UpdatePasswordField() override;
  void SettingsApplied(const vncProperties& settings) override;

  // The remote-control settings as new viewer sessions take them (any thread).
  ViewerDefaults CurrentViewerDefaults() const;

  // What the gateway client of the process needs of the program (main thread).
  StrovinHooks GatewayHooks();

 private:
  vncServer* server_;
  vncMenu* tray_ = nullptr;
  mutable std::mutex defaultsLock_;
  ViewerDefaults viewerDefaults_;  // copied on the main thread at each Apply
};

// The viewer connections' road to the gateway client of the process.
class AppViewerGateway : public ViewerGateway {
 public:
  bool IsTarget(std::string_view text) override;
  int ConnectToPartner(const std::string& target, std::string& reason) override;
  std::string ErrorText(const std::string& reason) override;
  void CloseStandby(const std::string& tag) override;
};
