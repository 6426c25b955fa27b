/*
 * Passes requests from the server and the settings on to the main window, the tray and the gateway
 * client. The dialog, the tray and the client can each be absent, so those pointers are tested
 * before use; the remaining calls go to static SessionDialog functions with the server as
 * argument.
 */
#include "morvex/shell/AppHost.h"

#include "morvex/ProcessMode.h"
#include "morvex/shell/SessionDialog.h"
#include "morvex/shell/StrovinClient.h"
#include "morvex/shell/vncMenu.h"

void AppHost::SessionsEnded() {
  if (SessionDialog* dialog = SessionDialog::Current()) dialog->RestoreMainWindowIfIdle();
}

void AppHost::ShowTrayIcon(bool on) {
  if (tray_ != nullptr) tray_->ShowTrayIcon(on);
}

std::string AppHost::GatewayOwnId() {
  const StrovinClient* client = StrovinClient::Existing();
  // An empty string means that there is no client to ask.
  return client != nullptr ? client->OwnId() : std::string();
}

bool AppHost::LumaroMode() { return IsLumaroMode(); }

void AppHost::SendHostMode() {
  // The client is asked for only while the server uses the gateway; otherwise nothing is sent.
  if (server_->UseGateway())
    if (StrovinClient* client = StrovinClient::Instance()) client->SendHostMode();
}

void AppHost::EnableGateway() { SessionDialog::EnableGateway(server_); }
void AppHost::DisableGateway() { SessionDialog::DisableGateway(server_); }
void AppHost::UpdatePasswordField() { SessionDialog::UpdatePasswordField(server_); }
