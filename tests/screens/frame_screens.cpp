// The session frame with its toolbar over a small remote screen, a button's tip, the notice over it,
// and the password dialog.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "morvex/uiHelpers.h"
#include "res/Resources.h"
#include "tests/screens/PartnerFrame.h"
#include "tests/screens/Screens.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ViewerWindows.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

win::INT_PTR PlainDialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_INITDIALOG:
      return 1;
    default:
      (void)lParam;
      return 0;
  }
}

// The tooltip window on the screen, if one shows.
win::HWND ShownTip() {
  win::HWND found = nullptr;
  win::EnumWindows(
      [](win::HWND h, win::LPARAM p) -> win::BOOL {
        char name[32];
        win::GetClassName(h, name, sizeof name);
        if (std::string(name) == win::TOOLTIPS_CLASS && win::IsLayerWindowVisible(h))
          *reinterpret_cast<win::HWND*>(p) = h;
        return win::TRUE;
      },
      reinterpret_cast<win::LPARAM>(&found));
  return found;
}

}  // namespace

HALVEK_SCREEN(viewer_frame) {
  constexpr int kW = 520, kH = 300;
  // A desktop: a blue background, a window with a title bar, a task bar.
  std::unique_ptr<viewertest::ScriptedPeer> peer;
  ClientConnection* c = screens::ShowPartnerFrame(kW, kH, peer, [](ClientConnection& conn) {
    conn.FillLocalRect(80, 90, 180, 12, win::RGB(120, 120, 120));
    conn.FillLocalRect(80, 112, 240, 12, win::RGB(160, 160, 160));
    conn.FillLocalRect(0, kH - 26, kW, 26, win::RGB(25, 25, 35));
    conn.FillLocalRect(6, kH - 22, 60, 18, win::RGB(70, 140, 70));
  });
  if (c == nullptr) return;
  const win::HWND frame = c->FrameWindow();
  ctx.Capture(frame, "viewer_frame");
  // The pointer resting on the scaling button, the bar's last: its tip shows below it.
  const win::HWND buttons = win::GetDlgItem(c->ToolbarHost(), 40018);
  const int last = int(win::SendMessage(buttons, win::TB_BUTTONCOUNT, 0, 0)) - 1;
  win::SendMessage(buttons, win::WM_MOUSEMOVE, 0, win::MAKELPARAM(33 * last + 16, 16));
  win::HWND tip = nullptr;
  for (int i = 0; i < 300 && tip == nullptr; ++i) {
    win::MSG msg;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
    tip = ShownTip();
    if (tip == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ctx.CaptureTogether({frame, tip}, "viewer_frame_tip");
  win::SendMessage(buttons, win::WM_MOUSELEAVE, 0, 0);
  win::SendMessage(frame, 32769, 1, 0);  // the partner's desktop is not accessible
  win::InvalidateRect(c->ViewWindow(), nullptr, win::FALSE);
  ctx.Capture(frame, "viewer_frame_notice");
  win::SendMessage(frame, 32769, 0, 0);
  win::DestroyWindow(frame);
}

HALVEK_SCREEN(viewer_password) {
  const win::HWND hwnd = win::CreateDialogParam(&res::Module(), 1080, nullptr, &PlainDialogProc, 0);
  if (hwnd == nullptr) return;
  win::ShowWindow(hwnd, win::SW_SHOW);
  win::SetDlgItemText(hwnd, 1015, "secret");
  ctx.Capture(hwnd, "viewer_password");
  win::DestroyWindow(hwnd);
}
