// Message boxes of every type, the tray's popup menu and the session frame's restart and monitor
// menus as the display shows them: while the box's or the menu's loop runs, a window of the same
// thread takes the picture and closes it. Headless (no display) there is no such window and nothing
// is taken.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "morvex/vncServer.h"
#include "shell/vncMenu.h"
#include "tests/screens/PartnerFrame.h"
#include "tests/screens/Screens.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ViewerWindows.h"
#include "win/display/Cursor.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/ui/Menu.h"
#include "win/ui/MenuWindow.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Tray.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr char kTakerClass[] = "PopupPictureTaker";
constexpr win::UINT kMsgTakeBox = win::WM_APP + 1;
constexpr win::UINT kMsgTakeMenu = win::WM_APP + 2;

struct Taking {
  screens::Context* ctx = nullptr;
  std::string caption;  // of the box to take
  std::string name;     // of the picture
  win::HWND with = nullptr;  // a window taken together with the menu
};
Taking g_taking;

win::LRESULT TakerProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == kMsgTakeBox) {
    if (win::HWND box = win::FindWindow(win::kDialogClass, g_taking.caption.c_str())) {
      g_taking.ctx->Capture(box, g_taking.name);
      win::EndDialog(box, 0);
    }
    return 0;
  }
  if (message == kMsgTakeMenu) {
    std::vector<win::HWND> levels;
    win::EnumWindows(
        [](win::HWND h, win::LPARAM p) {
          char name[16];
          win::GetClassName(h, name, sizeof name);
          if (std::string(name) == win::detail::kMenuClass) reinterpret_cast<std::vector<win::HWND>*>(p)->push_back(h);
          return win::TRUE;
        },
        reinterpret_cast<win::LPARAM>(&levels));
    if (!levels.empty() && g_taking.with != nullptr)
      g_taking.ctx->CaptureTogether({g_taking.with, levels.front()}, g_taking.name);
    else if (!levels.empty())
      g_taking.ctx->Capture(levels.front(), g_taking.name);
    win::EndMenu();
    return 0;
  }
  return win::DefWindowProc(hwnd, message, wParam, lParam);
}

win::HWND MakeTaker(screens::Context& ctx) {
  win::WNDCLASS wc;
  wc.lpfnWndProc = &TakerProc;
  wc.lpszClassName = kTakerClass;
  win::RegisterClass(wc);
  g_taking.ctx = &ctx;
  return win::CreateWindowEx(0, kTakerClass, "", win::WS_POPUP, 0, 0, 10, 10, nullptr, 0, nullptr);
}

void DropTaker(win::HWND taker) {
  win::MSG msg{};
  for (int n = 0; n < 100 && win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE); ++n) win::DispatchMessage(&msg);
  win::DestroyWindow(taker);
  win::UnregisterClass(kTakerClass);
  g_taking = Taking{};
}

// The windows of a session whose reading thread never starts: the scene draws the picture itself.
}  // namespace

HALVEK_SCREEN(message_boxes) {
  const bool es = ctx.Language() == "es";
  struct Box {
    const char* name;
    win::UINT type;
    const char* english;
    const char* spanish;
  };
  const Box boxes[] = {
      {"box_ok", win::MB_OK | win::MB_ICONINFORMATION, "The session has ended.", "La sesi\xC3\xB3n ha terminado."},
      {"box_okcancel", win::MB_OKCANCEL | win::MB_ICONWARNING,
       "The partner's screen will be shown in full screen. Press Ctrl+Alt+F to leave it.",
       "La pantalla del equipo remoto se mostrar\xC3\xA1 en pantalla completa. Pulse Ctrl+Alt+F para salir."},
      {"box_abortretryignore", win::MB_ABORTRETRYIGNORE | win::MB_ICONERROR, "The file could not be written.",
       "No se pudo escribir el archivo."},
      {"box_yesnocancel", win::MB_YESNOCANCEL | win::MB_ICONQUESTION, "Save the changed settings before closing?",
       "\xC2\xBFGuardar la configuraci\xC3\xB3n modificada antes de cerrar?"},
      {"box_yesno", win::MB_YESNO | win::MB_ICONQUESTION | win::MB_DEFBUTTON2,
       "Restart the partner's computer now? The session ends and reconnects once it is back.",
       "\xC2\xBFReiniciar ahora el equipo remoto? La sesi\xC3\xB3n termina y se reconecta cuando vuelva."},
      {"box_retrycancel", win::MB_RETRYCANCEL | win::MB_ICONERROR, "The connection to the partner failed.",
       "La conexi\xC3\xB3n con el equipo remoto ha fallado."},
  };
  win::RegisterControlClasses();  // boxes show on the display from here on, as in the program
  const win::HWND taker = MakeTaker(ctx);
  if (taker == nullptr) return;
  for (const Box& box : boxes) {
    g_taking.caption = std::string("Orvane ") + box.name;
    g_taking.name = box.name;
    win::PostMessage(taker, kMsgTakeBox, 0, 0);  // runs in the box's loop
    win::MessageBox(nullptr, es ? box.spanish : box.english, g_taking.caption.c_str(), box.type);
  }
  DropTaker(taker);
}

HALVEK_SCREEN(tray_menu_drawn) {
  vncServer server;
  vncMenu tray(&server);
  if (!tray.CreateTrayWindow()) return;
  const win::HWND taker = MakeTaker(ctx);
  if (taker == nullptr) return;
  g_taking.name = "tray_menu_drawn";
  win::ClickTrayIcon(tray.GetTrayWindow(), kTrayIconId, win::WM_RBUTTONUP);
  win::PostMessage(taker, kMsgTakeMenu, 0, 0);  // runs in the menu's loop
  DropTaker(taker);
}

// The session frame with its restart and monitor menus open from their buttons, at the pointer.
HALVEK_SCREEN(viewer_frame_menus) {
  constexpr int kW = 520, kH = 300;
  std::unique_ptr<viewertest::ScriptedPeer> peer;
  ClientConnection* c = screens::ShowPartnerFrame(kW, kH, peer, [](ClientConnection& conn) {
    conn.FillLocalRect(0, kH - 26, kW, 26, win::RGB(25, 25, 35));
    conn.SetMonitors(3, 2);  // the partner's three monitors, the second shown
  });
  if (c == nullptr) return;
  const win::HWND frame = c->FrameWindow();
  const win::HWND buttons = win::GetDlgItem(c->ToolbarHost(), 40018);
  nlohmann::json bar = nlohmann::json::object();
  win::SendMessage(buttons, win::detail::kAutoDescribe, 0, reinterpret_cast<win::LPARAM>(&bar));
  win::RECT place{};
  win::GetLayerWindowRect(buttons, &place);
  const win::HWND taker = MakeTaker(ctx);
  if (taker == nullptr) return;
  for (const auto& [command, name] : {std::pair<int, const char*>{41101, "viewer_frame_restart_menu"},
                                      {41104, "viewer_frame_monitor_menu"}}) {
    int index = -1;
    for (std::size_t i = 0; bar.contains("buttons") && i < bar["buttons"].size(); ++i)
      if (bar["buttons"][i]["command"].get<int>() == command) index = int(i);
    if (index < 0) continue;
    win::SetCursorPos(int(place.left) + 33 * index + 16, int(place.top) + 16);  // on the button
    win::SendMessage(buttons, win::WM_MOUSEMOVE, 0, win::MAKELPARAM(33 * index + 16, 16));  // drawn hot
    g_taking.name = name;
    g_taking.with = frame;
    win::PostMessage(taker, kMsgTakeMenu, 0, 0);  // runs in the menu's loop
    win::SendMessage(buttons, win::detail::kAutoClick, win::WPARAM(command), 0);  // as a click does
  }
  DropTaker(taker);
  win::DestroyWindow(frame);
}
