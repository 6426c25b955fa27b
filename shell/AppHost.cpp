/*
 * Routes requests from the server, the settings and the viewer connections to the tray, the main
 * window and the gateway client. AppHost holds plain pointers to the server and the tray; the tray
 * may be absent until SetTray, while the server is used without a check. GatewayHooks goes the
 * other way and gives the gateway client callbacks into the program. Applied settings are split in
 * two: the presentation values go to SessionPanels, and the remote-control values are kept under a
 * lock for new viewer sessions to copy.
 */
#include "shell/AppHost.h"
#include "shell/SessionPanels.h"

#include "morvex/HalvekInfo.h"
#include "morvex/ProcessMode.h"
#include "shell/ServiceControl.h"
#include "shell/SessionDialog.h"
#include "shell/UiStrings.h"
#include "shell/vncMenu.h"
#include "res/resource.h"
#include "win/ui/MessageBox.h"

namespace {

constexpr char kCaption[] = "Halvek Remote";

// Covers a missing or empty string resource, so a message box still has text to show.
std::string StringOr(win::UINT id, const char* fallback) {
  std::string text = UiString(id);
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

void AppHost::SessionsEnded() {
  SessionDialog::PostRestoreMainWindowIfIdle();  // called on a session's thread
}

void AppHost::ShowTrayIcon(bool on) {
  if (tray_ != nullptr) tray_->ShowTrayIcon(on);
}

std::string AppHost::GatewayOwnId() {
  // Without a gateway client the id is an empty string, which callers have to accept as "none
  // yet".
  const StrovinClient* client = StrovinClient::Existing();
  return client != nullptr ? client->OwnId() : std::string();
}

bool AppHost::LumaroMode() { return IsLumaroMode(); }

int AppHost::StartMode() { return CurrentStartMode(); }
void AppHost::SetStartMode(int mode) {
  // The settings hear whether the mode came into force (a switch through pkexec answers later).
  vncMenu* tray = tray_;
  // The callback may run after this method has returned, so it captures the tray and the mode by
  // value and does not touch this object. The tray itself must still exist by then.
  ApplyStartMode(mode, [tray, mode](bool applied) {
    if (tray != nullptr) tray->Properties().StartModeSettled(mode, applied);
  });
}

void AppHost::SendHostMode() {
  if (server_->UseGateway())
    if (StrovinClient* client = StrovinClient::Instance()) client->SendHostMode();
}

void AppHost::EnableGateway() {
  // The standby channel carries the listening port: Strovin hands incoming sessions to it.
  if (StrovinClient* client = StrovinClient::Instance()) client->RegisterStandby();
  // Runs even when there is no client to register the standby channel with.
  SessionDialog::EnableGateway(server_);
}

void AppHost::DisableGateway() { SessionDialog::DisableGateway(server_); }
void AppHost::UpdatePasswordField() { SessionDialog::UpdatePasswordField(server_); }

StrovinHooks AppHost::GatewayHooks() {
  StrovinHooks hooks;
  // The hooks capture the server pointer, not this object, so they depend on the server's lifetime
  // alone.
  vncServer* server = server_;
  hooks.serverPort = [server] { return server->ListeningPort(); };
  hooks.ownIdChanged = [server](const std::string& id) {
    // The id is recorded only while the gateway is in use, but the password field is refreshed
    // either way.
    if (server->UseGateway()) SetInfoValue(kInfoKeyId, id);
    SessionDialog::UpdatePasswordField(server);
  };
  hooks.errorBox = [](const std::string& text) {
    win::MessageBox(nullptr, text.c_str(), kCaption, win::MB_OK | win::MB_ICONERROR);
  };
  hooks.requestQuit = [server] { server->SetQuitRequested(true); };
  hooks.missingGateway = [](const std::string&) {
    const SessionDialog* dialog = SessionDialog::Current();
    const std::string text = StringOr(IDS_GATE_MISSING, "Strovin.exe not found.");
    // The box is owned by the main window if there is one, otherwise it has no owner.
    win::MessageBox(dialog != nullptr ? dialog->GetMainWindow() : nullptr, text.c_str(), kCaption,
                    win::MB_OK | win::MB_ICONWARNING);
  };
  return hooks;
}

bool AppViewerGateway::IsTarget(std::string_view text) { return StrovinClient::IsGatewayTarget(text); }

int AppViewerGateway::ConnectToPartner(const std::string& target, std::string& reason) {
  StrovinClient* client = StrovinClient::Instance();
  if (client == nullptr) {
    // The reason is a code, not display text; ErrorText turns such codes into a message.
    reason = "no_gate";
    return -1;
  }
  return client->ConnectToPartner(target, reason);
}

std::string AppViewerGateway::ErrorText(const std::string& reason) {
  return StringOr(static_cast<win::UINT>(StrovinClient::ConnectErrorStringId(reason)),
                  "Could not connect to the partner.");
}

void AppViewerGateway::CloseStandby(const std::string& tag) {
  if (StrovinClient* client = StrovinClient::Existing()) client->CloseStandby(tag);
}

void AppHost::SettingsApplied(const vncProperties& settings) {
  const vncUserSettings& u = settings.User();
  ViewerDefaults d;
  d.preset = u.remoteControlQuality;
  d.compressionChoice = u.remoteControlCompression;
  d.colourMode = u.remoteControlColors;
  d.serverScale = u.remoteControlServerScale;
  d.viewOnly = u.remoteControlViewOnly;
  d.removeWallpaper = u.remoteControlWallpaper;
  d.disableRemoteInput = u.remoteControlDisableInput;
  d.blackScreen = u.remoteControlBlackScreen;
  d.clientScaling = u.remoteControlScaling;
  d.autoScale = u.remoteControlAutoscaling;
  d.scalePercent = u.remoteControlScaleBy;
  d.showRemoteCursor = u.remoteControlShowRemoteCursor;
  PanelPresentationSettings presentation;
  presentation.quality = u.presentationQuality;
  presentation.compression = u.presentationCompression;
  presentation.colours = u.presentationColors;
  presentation.serverScale = u.presentationServerScale;
  presentation.singleWindow = u.presentationSingleWindow;
  presentation.singleWindowName = u.presentationSWName;
  presentation.wallpaper = u.presentationWallpaper;
  SessionPanels::SetPresentationSettings(presentation);
  // The lock is taken only for the final copy, when d is complete, so a reader sees either the old
  // set or the new one, never a mixture, and SessionPanels is not called with the lock held.
  std::lock_guard g(defaultsLock_);
  viewerDefaults_ = d;
}

ViewerDefaults AppHost::CurrentViewerDefaults() const {
  std::lock_guard g(defaultsLock_);
  // Returns a copy made under the lock; a reference would let a session read while the next Apply
  // writes.
  return viewerDefaults_;
}
