// The tray's small dialogs: About, Update Required before and after "Update", List of Clients.
#include <string>
#include <vector>

#include "shell/AboutBox.h"
#include "shell/ClientListDialog.h"
#include "shell/UpdateRequiredDialog.h"
#include "morvex/vncServer.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "tests/screens/Screens.h"
#include "win/ui/Dialog.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

// Two served viewers, by the names the server gives them.
class TwoClientsServer : public vncServer {
 public:
  // Fixed names stand for connected viewers, so no connection has to be made for the picture.
  std::vector<std::string> AuthClientNames() override { return {"192.0.2.10", "198.51.100.7"}; }
};

}  // namespace

HALVEK_SCREEN(about_box) {
  AboutBox about;
  // The dialog procedure receives the object's address through the creation parameter. The object
  // is a local, so it must outlive the window, which is destroyed before the scene returns.
  win::HWND hwnd = win::CreateDialogParam(&res::Module(), IDD_ABOUT, nullptr, &AboutBox::DialogProc,
                                          reinterpret_cast<win::LPARAM>(&about));
  if (hwnd == nullptr) return;
  win::ShowWindow(hwnd, win::SW_SHOW);
  ctx.Capture(hwnd, "about_box");
  win::DestroyWindow(hwnd);
}

// One window is pictured in three successive states, so the order of the steps matters.
HALVEK_SCREEN(update_required) {
  UpdateRequiredDialog update;
  win::HWND hwnd = win::CreateDialogParam(&res::Module(), IDD_UPDATE_REQUIRED, nullptr,
                                          &UpdateRequiredDialog::DialogProc, reinterpret_cast<win::LPARAM>(&update));
  if (hwnd == nullptr) return;
  win::ShowWindow(hwnd, win::SW_SHOW);
  ctx.Capture(hwnd, "update_required");
  // Sends what a click on the button sends: the control's id with notification code 0.
  win::SendMessage(hwnd, win::WM_COMMAND, IDC_UPDATE_NOW, 0);
  ctx.Capture(hwnd, "update_required_loading");
  // Sets the failed state directly on the object, so the third picture does not wait for a real
  // outcome.
  update.SetFailed();
  ctx.Capture(hwnd, "update_required_failed");
  win::DestroyWindow(hwnd);
}

HALVEK_SCREEN(client_list) {
  // Declared before the dialog object that refers to it, and therefore destroyed after it.
  TwoClientsServer server;
  ClientListDialog list(server);
  win::HWND hwnd = win::CreateDialogParam(&res::Module(), IDD_CLIENT_LIST, nullptr, &ClientListDialog::DialogProc,
                                          reinterpret_cast<win::LPARAM>(&list));
  if (hwnd == nullptr) return;
  win::ShowWindow(hwnd, win::SW_SHOW);
  ctx.Capture(hwnd, "client_list");
  win::DestroyWindow(hwnd);
}
