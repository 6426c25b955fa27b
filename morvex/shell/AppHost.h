// What the server and the settings ask of the application around them, routed to the tray window,
// the main window and the gateway client of the process.
#pragma once

#include <string>

#include "morvex/shell/vncProperties.h"
#include "morvex/vncServer.h"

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

  // vncPropertiesHost
  void SendHostMode() override;
  void EnableGateway() override;
  void DisableGateway() override;
  void UpdatePasswordField() override;

 private:
  vncServer* server_;
  vncMenu* tray_ = nullptr;
};
