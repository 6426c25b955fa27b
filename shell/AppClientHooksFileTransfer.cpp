// The application's file-transfer hooks: every session's served side with the served user's
// windows.
#include "shell/AppClientHooks.h"
#include "shell/FileTransferWindows.h"
#include "shell/SessionPanels.h"
#include "morvex/vncFileTransfer.h"

namespace {

// Protocol threads may call them until the process ends: never destroyed.
FileTransferWindows& Windows() {
  static auto* windows = new FileTransferWindows;
  return *windows;
}

vncFileTransfers& Transfers() {
  static auto* transfers = new vncFileTransfers(Windows());
  return *transfers;
}

}  // namespace

int AppClientHooks::AskFileTransfer(vncClient& client) { return Transfers().AskFileTransfer(client); }

bool AppClientHooks::HandleFileTransfer(vncClient& client, const vncFileTransferHeader& header, vncPayload& payload,
                                        bool permitted) {
  return Transfers().HandleFileTransfer(client, header, payload, permitted);
}

void AppClientHooks::FinishFileTransfers(vncClient& client) { Transfers().FinishFileTransfers(client); }

// The session's log window opens with the first transfer; the panel learns of it too.
void AppClientHooks::FileTransferStarted(vncClient& client) {
  SessionPanels::FileTransferStarted(client);
  Windows().Show(client);
}
