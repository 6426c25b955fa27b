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

// The session panel's view of a session's log window (dialog 249). FileTransferStarted below
// opens it on the protocol thread before the first line comes: the panel's later call would open
// it again after the session's end.
class PanelLogWindow : public SessionLogWindow {
 public:
  explicit PanelLogWindow(vncClient& client) : client_(client) {}
  void OpenOrShow(win::HWND /*owner*/) override {}
  void Append(const std::string& line) override { Windows().AddLine(client_, line); }

 private:
  vncClient& client_;
};

}  // namespace

void AppClientHooks::ConnectFileTransferLog() {
  SessionPanels::SetLogWindowFactory([](vncClient& client) { return std::make_unique<PanelLogWindow>(client); });
}

int AppClientHooks::AskFileTransfer(vncClient& client) { return Transfers().AskFileTransfer(client); }

bool AppClientHooks::HandleFileTransfer(vncClient& client, const vncFileTransferHeader& header, vncPayload& payload,
                                        bool permitted) {
  return Transfers().HandleFileTransfer(client, header, payload, permitted);
}

void AppClientHooks::FinishFileTransfers(vncClient& client) { Transfers().FinishFileTransfers(client); }

void AppClientHooks::ReleaseFileTransferUser(vncClient& client) { Transfers().ReleaseFileTransferUser(client); }

// The session's log window opens with the first transfer; the panel learns of it too.
void AppClientHooks::FileTransferStarted(vncClient& client) {
  SessionPanels::FileTransferStarted(client);
  Windows().Show(client);
}
