// The session panel on the served machine in each session kind that shows one, with a status
// text, with the privacy state's text, collapsed to its handle, and while the window picker runs.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "shell/AppClientHooks.h"
#include "shell/SessionPanels.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncServer.h"
#include "rfb/rfbproto.h"
#include "tests/screens/Screens.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr char kPartner[] = "Ana García (192.168.1.20)";

class SceneHooks : public AppClientHooks {
 public:
  int GetPrivacyState() override { return privacy; }
  int privacy = 0;
};

// The panel's thread has handled what was posted and painted what it showed.
void WaitUntilDrawn(win::HWND hwnd, const std::string& title) {
  for (int round = 0; round < 1000; ++round) {
    char text[256] = {};
    win::GetWindowText(hwnd, text, sizeof text);
    bool pending = title != text;
    for (win::HWND w : {hwnd, win::GetDlgItem(hwnd, 40018)})
      pending = pending || (w != nullptr && win::GetUpdateRect(w, nullptr, win::FALSE) != win::FALSE);
    if (!pending) {
      // A paint already under way ends before the panel's thread answers a message.
      win::SendMessage(hwnd, 0, 0, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One served session of the kind with its panel; shape readies it, then the panel (or the window
// it names) is captured.
void ShowPanel(screens::Context& ctx, const char* name, std::uint8_t kind, int privacy,
               const std::function<win::HWND(vncClient&, win::HWND)>& shape) {
  SceneHooks hooks;
  hooks.privacy = privacy;
  SetClientHooks(&hooks);
  {
    vncServer server;
    vncClient client;
    client.SetSessionKind(kind);
    if (kind == rfb::SessionKindPresentation) client.SetPointerAllowed(false);
    SessionPanels::Start(client, server);
    const win::HWND panel = SessionPanels::PanelWindow(client);
    if (panel != nullptr) {
      SessionPanels::SetTitle(client, kPartner);
      const win::HWND shown = shape ? shape(client, panel) : panel;
      WaitUntilDrawn(panel, kPartner);
      ctx.Capture(shown, name);
    }
    SessionPanels::Close(client);
  }
  SetClientHooks(nullptr);
}

// The handle window the panel owns.
win::HWND HandleOf(win::HWND panel) {
  struct Find {
    win::HWND panel, found;
  } find{panel, nullptr};
  win::EnumWindows(
      [](win::HWND hwnd, win::LPARAM data) -> win::BOOL {
        auto* f = reinterpret_cast<Find*>(data);
        char cls[64] = {};
        win::GetClassName(hwnd, cls, sizeof cls);
        if (std::string(cls) == "ClientControl_WinHandle" && win::GetParent(hwnd) == f->panel) f->found = hwnd;
        return f->found == nullptr;
      },
      reinterpret_cast<win::LPARAM>(&find));
  return find.found;
}

}  // namespace

HALVEK_SCREEN(panel_teamwork) { ShowPanel(ctx, "panel_teamwork", rfb::SessionKindTeamwork, 0, nullptr); }

HALVEK_SCREEN(panel_presentation) {
  ShowPanel(ctx, "panel_presentation", rfb::SessionKindPresentation, 0, nullptr);
}

HALVEK_SCREEN(panel_remote_control) {
  ShowPanel(ctx, "panel_remote_control", rfb::SessionKindRemoteControl, 0, [](vncClient& client, win::HWND panel) {
    client.LogSessionEvent(137, "C:\\Users\\ana\\Documents\\quarterly report 2026.xlsx", "");
    return panel;
  });
}

HALVEK_SCREEN(panel_privacy) {
  ShowPanel(ctx, "panel_privacy", rfb::SessionKindRemoteControl, 3, nullptr);
}

HALVEK_SCREEN(panel_collapsed) {
  ShowPanel(ctx, "panel_collapsed", rfb::SessionKindTeamwork, 0, [](vncClient&, win::HWND panel) {
    win::RECT r{};
    win::GetClientRect(panel, &r);
    win::PostMessage(panel, win::WM_LBUTTONUP, 0, win::MAKELPARAM(int(r.right) - 32, 10));
    win::HWND handle = nullptr;
    for (int round = 0; round < 300 && (handle == nullptr || !win::IsLayerWindowVisible(handle)); ++round) {
      handle = HandleOf(panel);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return handle != nullptr ? handle : panel;
  });
}

// A pick under way: the single-window button pressed, the pointer over it.
HALVEK_SCREEN(panel_picker) {
  ShowPanel(ctx, "panel_picker", rfb::SessionKindPresentation, 0, [](vncClient&, win::HWND panel) {
    const win::HWND bar = win::GetDlgItem(panel, 40018);
    win::PostMessage(bar, win::WM_MOUSEMOVE, 0, win::MAKELPARAM(146, 12));
    win::PostMessage(bar, win::WM_LBUTTONDOWN, win::MK_LBUTTON, win::MAKELPARAM(146, 12));
    return panel;
  });
}
