// The Update Required dialog: Cancel closes it; any other command starts the update.
#include "shell/UpdateRequiredDialog.h"

#include "morvex/uiHelpers.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/WindowGeometry.h"

void UpdateRequiredDialog::Show(win::HWND trayWindow) {
  // The exchange tests and sets in one step, so of two threads calling together only one opens the
  // dialog.
  if (shown_.exchange(true)) return;
  tray_ = trayWindow;
  updating_ = false;
  win::DialogBoxParam(&res::Module(), IDD_UPDATE_REQUIRED, nullptr, &UpdateRequiredDialog::DialogProc,
                      reinterpret_cast<win::LPARAM>(this));
  // Cleared before shown_: the other way round, a new Show on another thread could have its fresh
  // handle wiped here.
  window_ = nullptr;
  shown_ = false;
}

void UpdateRequiredDialog::SetFailed() {
  if (win::HWND w = window_.load()) win::SetDlgItemText(w, IDC_UPDATE_TEXT, LoadUiString(IDS_UPDATE_FAILED).c_str());
}

void UpdateRequiredDialog::Close() {
  if (win::HWND w = window_.load()) win::SendMessage(w, win::WM_DESTROY, 0, 0);
}

win::LONG_PTR UpdateRequiredDialog::DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam,
                                               win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<UpdateRequiredDialog*>(lParam);
    // Later messages do not carry the object, so it is kept with the window; messages that come
    // before this find null and are left unhandled.
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    if (dialog != nullptr) dialog->window_ = hwnd;
    return win::TRUE;
  }
  auto* dialog = reinterpret_cast<UpdateRequiredDialog*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  if (dialog == nullptr) return win::FALSE;
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_COMMAND:
      dialog->OnCommand(hwnd, win::LOWORD(wParam));
      return win::TRUE;
    // Close sends this message to leave the modal loop: the handle is dropped first, then
    // EndDialog lets Show return.
    case win::WM_DESTROY:
      dialog->window_ = nullptr;
      win::EndDialog(hwnd, win::IDCANCEL);
      return win::FALSE;
    default:
      return win::FALSE;
  }
}

void UpdateRequiredDialog::OnCommand(win::HWND hwnd, int id) {
  if (id == win::IDCANCEL) {
    win::EndDialog(hwnd, id);
    return;
  }
  // The buttons are hidden, but Enter still reaches the default id: one update is enough.
  if (updating_) return;
  // Set before the viewers are cancelled and the request is posted, so a second command changes
  // nothing. It stays set until the next Show clears it.
  updating_ = true;
  if (cancel_) cancel_();
  // Posted, not sent: the dialog does not wait for the tray window to begin the update.
  if (tray_ != nullptr) win::PostMessage(tray_, kMsgTraySelfUpdate, 0, 0);
  win::ShowWindow(win::GetDlgItem(hwnd, IDC_UPDATE_NOW), win::SW_HIDE);
  win::ShowWindow(win::GetDlgItem(hwnd, win::IDCANCEL), win::SW_HIDE);
  win::SetDlgItemText(hwnd, IDC_UPDATE_TEXT, LoadUiString(IDS_UPDATE_LOADING).c_str());
}
