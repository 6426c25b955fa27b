// The tray menu as a right click on the icon opens it: while the menu's loop runs, a window of the
// same thread lays out the open items, measured and drawn by the tray window as the menu draws them.
#include <algorithm>
#include <vector>

#include "shell/vncMenu.h"
#include "morvex/uiTheme.h"
#include "morvex/vncServer.h"
#include "tests/screens/Screens.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/ui/Controls.h"
#include "win/ui/Menu.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Tray.h"
#include "win/ui/Window.h"

namespace {

constexpr char kPictureClass[] = "TrayMenuPicture";
constexpr win::UINT kMsgTakePicture = win::WM_APP + 1;

struct Row {
  win::MenuItemInfo item;
  win::RECT rect;
};

struct PictureState {
  screens::Context* ctx = nullptr;
  vncMenu* tray = nullptr;
  std::vector<Row> rows;
  int width = 0, height = 0;
};
PictureState g_picture;

// The open menu's items, each measured by its owner, stacked as the menu shows them.
void LayOut() {
  g_picture.rows.clear();
  const std::vector<win::OpenMenuInfo> open = win::GetOpenMenus();
  if (open.empty()) return;
  int width = 0, y = 1;
  for (const win::MenuItemInfo& item : open.front().items) {
    win::MEASUREITEMSTRUCT measure{win::ODT_MENU, 0, item.id, 0, 0, 0};
    win::SendMessage(open.front().owner, win::WM_MEASUREITEM, 0, reinterpret_cast<win::LPARAM>(&measure));
    const int height = (item.flags & win::MF_SEPARATOR) != 0 ? 5 : static_cast<int>(measure.itemHeight);
    width = std::max(width, static_cast<int>(measure.itemWidth) + 24);
    g_picture.rows.push_back(Row{item, win::RECT{1, y, 0, y + height}});
    y += height;
  }
  for (Row& row : g_picture.rows) row.rect.right = 1 + width;
  g_picture.width = width + 2;
  g_picture.height = y + 1;
}

win::LRESULT PictureProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == kMsgTakePicture) {
    LayOut();
    win::SetWindowPos(hwnd, nullptr, 0, 0, g_picture.width, g_picture.height, win::SWP_NOMOVE | win::SWP_NOZORDER);
    win::ShowWindow(hwnd, win::SW_SHOW);
    win::InvalidateRect(hwnd, nullptr, win::TRUE);
    g_picture.ctx->Capture(hwnd, "tray_menu");
    win::EndMenu();
    return 0;
  }
  if (message == win::WM_PAINT) {
    win::PAINTSTRUCT paint;
    win::HDC hdc = win::BeginPaint(hwnd, &paint);
    win::RECT client;
    win::GetClientRect(hwnd, &client);
    win::HBRUSH frame = win::CreateSolidBrush(win::RGB(10, 20, 40));
    win::FillRect(hdc, client, frame);
    win::DeleteObject(frame);
    const win::HMENU menu = g_picture.tray->TrayMenu();
    for (const Row& row : g_picture.rows) {
      win::DRAWITEMSTRUCT draw{win::ODT_MENU, 0, row.item.id, win::ODA_DRAWENTIRE,
                               (row.item.flags & win::MF_GRAYED) != 0 ? win::ODS_GRAYED : 0u,
                               reinterpret_cast<win::HWND>(menu), hdc, row.rect, 0};
      if ((row.item.flags & win::MF_SEPARATOR) != 0) {
        // The separator's line sits in the middle of its row, on the menu's own background.
        win::FillRect(hdc, row.rect, UiMenuBrush());
        draw.rcItem.top += 2;
      }
      win::SendMessage(g_picture.tray->GetTrayWindow(), win::WM_DRAWITEM, 0, reinterpret_cast<win::LPARAM>(&draw));
    }
    win::EndPaint(hwnd, &paint);
    return 0;
  }
  return win::DefWindowProc(hwnd, message, wParam, lParam);
}

}  // namespace

HALVEK_SCREEN(tray_menu) {
  vncServer server;
  vncMenu tray(&server);
  if (!tray.CreateTrayWindow()) return;
  win::WNDCLASS wc;
  wc.lpfnWndProc = &PictureProc;
  wc.lpszClassName = kPictureClass;
  win::RegisterClass(wc);
  win::HWND picture = win::CreateWindowEx(0, kPictureClass, "", win::WS_POPUP, 40, 40, 10, 10, nullptr, 0, nullptr);
  if (picture == nullptr) return;
  g_picture.ctx = &ctx;
  g_picture.tray = &tray;
  // The click first: its menu's loop then runs the picture request.
  win::ClickTrayIcon(tray.GetTrayWindow(), kTrayIconId, win::WM_RBUTTONUP);
  win::PostMessage(picture, kMsgTakePicture, 0, 0);
  win::MSG msg{};
  for (int n = 0; n < 100 && win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE); ++n) win::DispatchMessage(&msg);
  win::DestroyWindow(picture);
  win::UnregisterClass(kPictureClass);
  g_picture = PictureState{};
}
