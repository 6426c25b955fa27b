// A second process for the automation tool's test: shows the controls dialog, opens its automation
// socket, prints "ready <pid>", and when OK is clicked prints "clicked <name field>" and ends.
#include <unistd.h>

#include <cstdio>

#include "tests/unit/win/ui/FixtureDialogs.h"
#include "win/ui/Automation.h"
#include "win/ui/Dialog.h"

namespace {

using namespace win;

INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
    char name[64];
    GetDlgItemText(dialog, IDC_NAME, name, sizeof name);
    std::printf("clicked %s\n", name);
    std::fflush(stdout);
    PostQuitMessage(0);
    return TRUE;
  }
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

}  // namespace

int main() {
  DialogTemplate visible = fixtures::DialogTemplates()[0];
  visible.style |= WS_VISIBLE;
  HWND dialog = CreateDialogIndirectParam(visible, nullptr, Proc, 0);
  if (dialog == nullptr || !StartAutomation()) return 1;
  std::printf("ready %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  MSG msg;
  for (;;) {
    const BOOL got = GetMessage(&msg, nullptr, 0, 0);
    if (got <= 0) break;
    if (!IsDialogMessage(dialog, &msg)) DispatchMessage(&msg);
  }
  StopAutomation();
  DestroyWindow(dialog);
  return 0;
}
