// The main window as a user first sees it (an ID and a session password), while the gateway is
// not running, and the Lumaro dialog.
#include <string>

#include "shell/SessionDialog.h"
#include "morvex/vncServer.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "morvex/uiHelpers.h"
#include "tests/screens/Screens.h"
#include "win/ui/Controls.h"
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

// The partner field's list of recent partners opened, the current one highlighted.
HALVEK_SCREEN(main_window_partners_open) {
  ListeningServer server;
  SessionDialog dialog(&server);
  dialog.SetLumaroForm(false);
  if (!dialog.Create()) return;
  dialog.SetIdText("417265938");
  dialog.SetReadyState(true);
  const win::HWND partner = win::GetDlgItem(dialog.GetMainWindow(), IDC_MAIN_PARTNER);
  win::SendMessage(partner, win::CB_RESETCONTENT, 0, 0);
  for (const char* recent : {"123 456 789", "987 654 321", "office-pc", "192.168.1.20::5901"})
    win::SendMessage(partner, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(recent));
  win::SendMessage(partner, win::CB_SETCURSEL, 0, 0);
  win::SendMessage(partner, win::CB_SHOWDROPDOWN, win::TRUE, 0);
  ctx.CaptureTogether({dialog.GetMainWindow(), screens::OpenComboList()}, "main_window_partners_open");
  win::SendMessage(partner, win::CB_SHOWDROPDOWN, win::FALSE, 0);
}

HALVEK_SCREEN(main_window_lumaro) {
  ListeningServer server;
  SessionDialog dialog(&server);
  dialog.SetLumaroForm(true);
  if (!dialog.Create()) return;
  dialog.SetIdText("417265938");
  ctx.Capture(dialog.GetMainWindow(), "main_window_lumaro");
}
