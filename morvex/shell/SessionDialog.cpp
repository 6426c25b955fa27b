// Placeholder bodies: the main window itself comes with its own change.
#include "morvex/shell/SessionDialog.h"

#include "vncviewer/MRU.h"

namespace {
// The dialog constructed last, or null; atomic, so that it can be read while another thread
// constructs or destroys one.
std::atomic<SessionDialog*> g_current{nullptr};
}

SessionDialog::SessionDialog(vncServer* server) : server_(server) { g_current = this; }
SessionDialog::~SessionDialog() {
  SessionDialog* self = this;
  // Clears the pointer only if it still names this dialog: when B was constructed after A,
  // destroying A leaves B current. The exchange overwrites its first argument on a mismatch, which
  // is why a local copy of this is passed.
  g_current.compare_exchange_strong(self, nullptr);
}
SessionDialog* SessionDialog::Current() { return g_current; }
bool SessionDialog::Create() { return true; }
win::HWND SessionDialog::GetMainWindow() const { return nullptr; }
bool SessionDialog::PreTranslate(win::MSG*) { return false; }
void SessionDialog::ShowMainWindow() {}
void SessionDialog::HideMainWindow() {}
void SessionDialog::MinimizeMainWindow() {}
void SessionDialog::RestoreMainWindowIfIdle() {}
void SessionDialog::UpdateCloseState() {}
void SessionDialog::EnableConnectControls(bool) {}
// Failure and success both end the attempt, so each clears the same flag.
void SessionDialog::OnConnectFailed() { connecting_ = false; }
void SessionDialog::OnViewerConnected() { connecting_ = false; }
void SessionDialog::OnSessionEnded() {}
void SessionDialog::SetStatusText(const std::string&) {}
void SessionDialog::ConnectToId(const std::string&) {}
void SessionDialog::InvitePartner(const std::string&, const std::string&) {}
void SessionDialog::UpdatePasswordField(vncServer*) {}
void SessionDialog::EnableGateway(vncServer*) {}
void SessionDialog::DisableGateway(vncServer*) {}
