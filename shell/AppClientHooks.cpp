/*
 * Builds the hooks object on first use and never destroys it, hands gateway notices to
 * StrovinClient with a null tag turned into an empty one, and posts the minimise request to
 * SessionDialog.
 */
#include "shell/AppClientHooks.h"

#include "shell/SessionDialog.h"
#include "shell/StrovinClient.h"

AppClientHooks& TheAppClientHooks() {
  static auto* hooks = new AppClientHooks;
  return *hooks;
}

void AppClientHooks::SendGatewayOneShot(const char* tag, const std::string& text) {
  StrovinClient::SendOneShotToExisting(text, tag != nullptr ? tag : "");
}

void AppClientHooks::MinimizeMainWindow() { SessionDialog::PostMinimizeMainWindow(); }
