/*
 * Shows a modeless box with one message from the string resources; the string's number travels
 * through the dialog's creation parameter to its procedure, which fills in the text and later
 * destroys the window.
 */
#include "vncviewer/support/ClipFilesNotice.h"

#include "morvex/uiHelpers.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "win/ui/Dialog.h"
#include "win/ui/Window.h"

namespace {

win::INT_PTR NoticeProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_INITDIALOG:
      win::SetDlgItemText(hwnd, IDC_CLIPFILES_TEXT, LoadUiString(unsigned(lParam)).c_str());
      return 1;
    case win::WM_COMMAND:
      // A modeless dialog is closed with DestroyWindow, not EndDialog. Escape arrives as IDCANCEL,
      // so it closes the box too.
      if (win::LOWORD(wParam) == win::IDOK || win::LOWORD(wParam) == win::IDCANCEL) win::DestroyWindow(hwnd);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

win::HWND ShowClipFilesNotice(win::HWND frame, unsigned stringId) {
  win::HWND box = win::CreateDialogParam(&res::Module(), IDD_CLIPFILES_NOTICE, frame, &NoticeProc, win::LPARAM(stringId));
  if (box != nullptr) win::ShowWindow(box, win::SW_SHOW);
  return box;
}
