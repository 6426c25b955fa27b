// The List of Clients dialog: filled once when it opens; Chat with Client hands the chosen name to
// the server and closes.
#include "shell/ClientListDialog.h"

#include <string>

#include "morvex/uiHelpers.h"
#include "morvex/vncServer.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "win/ui/Attention.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"

void ClientListDialog::Show() {
  // The exchange tests and sets in one step, so of two threads calling at once only one opens the
  // dialog and the other returns immediately.
  if (shown_.exchange(true)) return;
  win::DialogBoxParam(&res::Module(), IDD_CLIENT_LIST, nullptr, &ClientListDialog::DialogProc,
                      reinterpret_cast<win::LPARAM>(this));
  // DialogBoxParam returns only after EndDialog or a failed start, so the dialog can be opened
  // again in both cases.
  shown_ = false;
}

win::LONG_PTR ClientListDialog::DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<ClientListDialog*>(lParam);
    // Keeps the object passed by Show with the window. Messages that arrive before WM_INITDIALOG
    // find null here and get the default handling.
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    if (dialog != nullptr) dialog->OnInitDialog(hwnd);
    return win::TRUE;
  }
  auto* dialog = reinterpret_cast<ClientListDialog*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  if (dialog == nullptr) return win::FALSE;
  // The shared look handling goes first, and its own result is returned when it takes the message.
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  if (message == win::WM_COMMAND) {
    dialog->OnCommand(hwnd, win::LOWORD(wParam));
    return win::TRUE;
  }
  return win::FALSE;
}

void ClientListDialog::OnInitDialog(win::HWND hwnd) {
  for (const std::string& name : server_.AuthClientNames())
    win::SendDlgItemMessage(hwnd, IDC_CLIENT_LIST, win::LB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(name.c_str()));
  // Index -1 clears the selection, so a chat needs a deliberate choice.
  win::SendDlgItemMessage(hwnd, IDC_CLIENT_LIST, win::LB_SETCURSEL, static_cast<win::WPARAM>(-1), 0);
  // Killing needs the server's edit-clients setting, which is off and which nothing turns on.
  win::EnableWindow(win::GetDlgItem(hwnd, IDC_KILL_CLIENT), win::FALSE);
  win::SetForegroundWindow(hwnd);
}

// Chat and the closing buttons end the dialog; other ids, such as the list's own notifications,
// are ignored.
void ClientListDialog::OnCommand(win::HWND hwnd, int id) {
  switch (id) {
    case IDC_CHAT_CLIENT: {
      const win::LRESULT at = win::SendDlgItemMessage(hwnd, IDC_CLIENT_LIST, win::LB_GETCURSEL, 0, 0);
      if (at == win::LB_ERR) return;  // nothing chosen: the dialog stays
      // The length excludes the terminator that LB_GETTEXT writes: "Anna" gives 4, needs a buffer
      // of 5 and is cut back to 4 afterwards. A negative length means the row could not be read.
      const win::LRESULT length =
          win::SendDlgItemMessage(hwnd, IDC_CLIENT_LIST, win::LB_GETTEXTLEN, static_cast<win::WPARAM>(at), 0);
      if (length < 0) return;
      std::string name(static_cast<std::size_t>(length) + 1, '\0');
      win::SendDlgItemMessage(hwnd, IDC_CLIENT_LIST, win::LB_GETTEXT, static_cast<win::WPARAM>(at),
                              reinterpret_cast<win::LPARAM>(name.data()));
      name.resize(static_cast<std::size_t>(length));
      // The server gets the name and not the row, since its clients may have changed after the
      // list was filled.
      server_.OpenChatWith(name);
      win::EndDialog(hwnd, win::IDOK);
      return;
    }
    case win::IDOK:
    case win::IDCANCEL:
      win::EndDialog(hwnd, id);
      return;
    default:
      return;
  }
}
