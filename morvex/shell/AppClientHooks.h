// The application's hooks of every served session: the viewer application's role swaps, and the
// shell's support features (file transfer, tools, restart, privacy, session panel). Each section is
// filled by its module; a method left out keeps the least behaviour of vncClientHooks.
#pragma once

#include "vncviewer/VNCviewerApp.h"

class AppClientHooks : public ViewerAppClientHooks {
 public:
  // File transfer (served side).
  int AskFileTransfer(vncClient& client) override;
  bool HandleFileTransfer(vncClient& client, const vncFileTransferHeader& header, vncPayload& payload,
                          bool permitted) override;
  void FinishFileTransfers(vncClient& client) override;
  void FileTransferStarted(vncClient& client) override;

  // Files through the clipboard (served side).
  // Contents 20, 22 and 24 go from the protocol thread to vncClipFiles, before these hooks;
  // AppMain gives it the service's reader child (ReadClipFilesAsUser).

  // Technician tools (served side).

  // Restart, safe mode and the one-time reconnect code.

  // Privacy blanking and local-input block.

  // Session panel.
};

// The one instance; protocol threads may call it until the process ends.
AppClientHooks& TheAppClientHooks();
