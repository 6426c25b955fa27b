// The main window as a user first sees it (an ID and a session password), while the gateway is
// not running, and the Lumaro dialog.
#include <string>

#include "shell/SessionDialog.h"
#include "morvex/vncServer.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "morvex/uiHelpers.h"
#include "tests/screens/Screens.h"
#include "win/ui/Dialog.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

// A server that listens, without a listener of its own.
class ListeningServer : public vncServer {
 public:
  ListeningServer() { SetUseGateway(false); }
  bool IsListening() override { return true; }
};

}  // namespace

HALVEK_SCREEN(main_window) {
  ListeningServer server;
  SessionDialog dialog(&server);
  dialog.SetLumaroForm(false);
  if (!dialog.Create()) return;
  dialog.SetIdText("417265938");
  dialog.SetReadyState(true);
  ctx.Capture(dialog.GetMainWindow(), "main_window");
  // Strovin not running: the status text in the ID field, the not-ready line, a copy status.
  dialog.SetIdText(LoadUiString(IDS_GATE_NOT_RUNNING));
  dialog.SetReadyState(false);
  win::SetDlgItemText(dialog.GetMainWindow(), IDC_MAIN_STATUS, LoadUiString(IDS_MAIN_PASSWORD_COPIED).c_str());
  win::SetDlgItemText(dialog.GetMainWindow(), IDC_MAIN_PARTNER, "123 456 789");
  ctx.Capture(dialog.GetMainWindow(), "main_window_not_ready");
  // A connect attempt under way: Abort in place of Connect, the kinds greyed.
  dialog.EnableConnectControls(false);
  win::SetDlgItemText(dialog.GetMainWindow(), IDC_MAIN_STATUS, "");
  ctx.Capture(dialog.GetMainWindow(), "main_window_connecting");
}

HALVEK_SCREEN(main_window_lumaro) {
  ListeningServer server;
  SessionDialog dialog(&server);
  dialog.SetLumaroForm(true);
  if (!dialog.Create()) return;
  dialog.SetIdText("417265938");
  ctx.Capture(dialog.GetMainWindow(), "main_window_lumaro");
}
