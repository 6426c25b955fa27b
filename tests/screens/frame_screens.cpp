// The session frame with its toolbar over a small remote screen, a button's tip, the notice over it,
// and the password dialog.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "morvex/uiHelpers.h"
#include "res/Resources.h"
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

using viewertest::PeerSide;

// The windows of a session whose reading thread never starts: the scene draws the picture itself.
class SceneUi : public WindowedUi {
 public:
  bool StartSession(ClientConnection&) override { return true; }
};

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
  viewertest::ScriptedPeer peer([](PeerSide& s) {
    s.Write(viewertest::Version(236));
    s.Read(12);
    s.U32(1);
    s.Read(1);
    s.Read(4);
    s.Write(viewertest::ServerInit(kW, kH, "partner"));
    s.Read(20);
    const viewertest::Bytes head = s.Read(4);
    if (head.size() == 4) s.Read((std::size_t(head[2]) << 8 | head[3]) * 4);
  });
  auto ui = std::make_unique<SceneUi>();
  SceneUi* raw = ui.get();
  VNCOptions opts;
  opts.loadingNotice = false;
  auto conn = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", peer.port(), *raw);
  raw->Attach(conn.get());
  conn->OwnUi(std::move(ui));
  if (conn->Run() != 1) return;
  peer.Join();
  // A desktop: a blue background, a window with a title bar, a task bar.
  conn->FillLocalRect(0, 0, kW, kH, win::RGB(40, 90, 150));
  conn->FillLocalRect(60, 50, 300, 170, win::RGB(245, 245, 245));
  conn->FillLocalRect(60, 50, 300, 22, win::RGB(30, 60, 110));
  conn->FillLocalRect(80, 90, 180, 12, win::RGB(120, 120, 120));
  conn->FillLocalRect(80, 112, 240, 12, win::RGB(160, 160, 160));
  conn->FillLocalRect(0, kH - 26, kW, 26, win::RGB(25, 25, 35));
  conn->FillLocalRect(6, kH - 22, 60, 18, win::RGB(70, 140, 70));
  ClientConnection* c = conn.release();  // the frame's WM_DESTROY deletes it
  const win::HWND frame = c->FrameWindow();
  win::MoveWindow(frame, 0, 0, kW, kH, win::TRUE);
  c->BuildToolbar();
  win::ShowWindow(frame, win::SW_SHOW);
  win::InvalidateRect(c->ViewWindow(), nullptr, win::FALSE);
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
