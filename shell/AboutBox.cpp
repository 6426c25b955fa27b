// The About box: fills its three value labels and closes on OK or cancel.
#include "shell/AboutBox.h"

#include "morvex/ProcessMode.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "win/ui/Dialog.h"
#include "win/ui/Attention.h"

namespace {

constexpr win::UINT kWebsiteString = 121;  // the program's website; empty, so nothing opens

}  // namespace

namespace {
// Set in WM_INITDIALOG, so it is still null for a moment after Show has claimed g_aboutShown.
std::atomic<win::HWND> g_openAbout{nullptr};  // the process's About box while one is open
// The claim that admits one box per process; shown_ tells only whether this particular object
// opened it.
std::atomic<bool> g_aboutShown{false};
}  // namespace

void AboutBox::Show() {
  // The exchange tests and claims in one step, so of two simultaneous callers just one goes on to
  // open the dialog.
  if (g_aboutShown.exchange(true)) {
    if (win::HWND box = g_openAbout.load(); box != nullptr && win::IsWindow(box)) win::SetForegroundWindow(box);
    return;
  }
  shown_ = true;
  // The dialog keeps a raw pointer to this object, which must live until the modal call returns.
  win::DialogBoxParam(&res::Module(), IDD_ABOUT, nullptr, &AboutBox::DialogProc, reinterpret_cast<win::LPARAM>(this));
  // The handle is cleared before g_aboutShown is released; the other way round, this could wipe
  // the handle of a box opened in between.
  g_openAbout = nullptr;
  shown_ = false;
  g_aboutShown = false;
}

win::LONG_PTR AboutBox::DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    auto* box = reinterpret_cast<AboutBox*>(lParam);
    // Later messages carry no object pointer, so it is kept in the window. Messages that arrive
    // before this one find null below and are left unhandled.
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    g_openAbout = hwnd;
    if (box != nullptr) box->OnInitDialog(hwnd);
    return win::TRUE;
  }
  auto* box = reinterpret_cast<AboutBox*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  if (box == nullptr) return win::FALSE;
  // The shared look code goes first, and a message it takes never reaches the switch.
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_COMMAND:
      box->OnCommand(hwnd, win::LOWORD(wParam));
      return win::TRUE;
    case win::WM_DESTROY:
      win::EndDialog(hwnd, win::IDCANCEL);
      return win::FALSE;
    default:
      return win::FALSE;
  }
}

void AboutBox::OnInitDialog(win::HWND hwnd) {
  // A program run from its folder without installation (the no-save mode) has no version of record.
  const std::string version = IsNoSaveMode() ? LoadUiString(IDS_ABOUT_PORTABLE) : std::string(GetVersionString());
  const std::string build = std::string(GetBuildNumber()) + " (" + GetBuildTime() + ")";
  win::SetDlgItemText(hwnd, IDC_ABOUT_VERSION, version.c_str());
  win::SetDlgItemText(hwnd, IDC_ABOUT_BUILD, build.c_str());
  win::SetDlgItemText(hwnd, IDC_ABOUT_LICENSE, LoadUiString(IDS_ABOUT_LICENSE).c_str());
}

void AboutBox::OnCommand(win::HWND hwnd, int id) {
  if (id == win::IDOK || id == win::IDCANCEL) {
    win::EndDialog(hwnd, id);
    return;
  }
  // Any command other than OK and cancel counts as the link. It does nothing unless there is both
  // an address and a callback from SetOpenAddress.
  const std::string address = LoadUiString(kWebsiteString);
  if (!address.empty() && open_) open_(address);
}
