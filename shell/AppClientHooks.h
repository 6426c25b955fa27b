// The application's hooks of every served session: the viewer application's role swaps, and the
// shell's support features (file transfer, tools, restart, privacy, session panel, main window).
// Each section is filled by its module; the steps vncClientHooks leaves pure must all be here.
#pragma once

#include "vncviewer/VNCviewerApp.h"

class AppClientHooks : public ViewerAppClientHooks {
 public:
  // File transfer (served side).
  int AskFileTransfer(vncClient& client) override;
  bool HandleFileTransfer(vncClient& client, const vncFileTransferHeader& header, vncPayload& payload,
                          bool permitted) override;
  void FinishFileTransfers(vncClient& client) override;
  void ReleaseFileTransferUser(vncClient& client) override;
  void FileTransferStarted(vncClient& client) override;
  // Every session panel from now on writes the session's events into its file-transfer log window.
  static void ConnectFileTransferLog();

  // Files through the clipboard (served side).
  // Contents 20, 22 and 24 go from the protocol thread to vncClipFiles, before these hooks;
  // AppMain gives it the service's reader child (ReadClipFilesAsUser).

  // Technician tools (served side).
  void HandleToolRequest(vncClient& client, std::uint16_t kind, const std::string& text) override;
  void FinishToolRequests(vncClient& client) override;

  // Restart, safe mode and the one-time reconnect code.
  RebootResult RequestReboot(bool safeMode) override;
  bool ReconnectChallenge(std::uint8_t challenge[16]) override;
  void ReconnectChallengeDone(const std::uint8_t* challenge, bool admitted) override;
  bool AcceptReconnectResponse(const std::uint8_t* challenge, const std::uint8_t* response) override;

  // Privacy blanking and local-input block.
  int GetPrivacyState() override;
  void RequestPrivacy(int state, vncClient& client) override;
  void ReleasePrivacyOwner(vncClient& client) override;

  // An authorised session minimises the main window.
  void MinimizeMainWindow() override;

  // The served side's one-shot notices to the gateway (the password lock), over Strovin's pipe.
  void SendGatewayOneShot(const char* tag, const std::string& text) override;

  // Session panel.
  void StartSessionPanel(vncClient& client, vncServer& server) override;
  void CloseSessionPanel(vncClient& client) override;
  void SetPanelTitle(vncClient& client, const std::string& title) override;
  void ShowPartnerPointer(vncClient& client, int x, int y) override;
  void SessionEvent(vncClient& client, const std::string& text) override;
  void ShowPanelStatus(vncClient& client, const std::string& text) override;
  void RebuildSessionPanel(vncClient& client) override;
  // The viewer's black-screen wish (session value 10) asks for blanking through privacy.
  void SetBlackScreen(vncClient& client, bool on) override;
};

// The one instance; protocol threads may call it until the process ends.
AppClientHooks& TheAppClientHooks();
