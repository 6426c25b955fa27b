// The privacy section of the application's client hooks: the process-wide privacy thread, with the
// served user's setting against blocking and blanking asked before anything is switched on.
#include "shell/AppClientHooks.h"
#include "shell/Privacy.h"
#include "morvex/vncClient.h"
#include "morvex/vncServer.h"

int AppClientHooks::GetPrivacyState() { return int(ThePrivacy().GetPrivacyState()); }

void AppClientHooks::RequestPrivacy(int state, vncClient& client) {
  const vncServer* server = client.Server();
  ThePrivacy().RequestPrivacy(state, &client, server != nullptr && server->PartnerMayBlockInput());
}

void AppClientHooks::ReleasePrivacyOwner(vncClient& client) { ThePrivacy().ReleasePrivacyOwner(&client); }
