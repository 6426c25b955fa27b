// The control window's procedure and loop.
#include "gateway/cmd/strovin/ControlWindow.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace strovin {
namespace {

struct WindowState {
  AgentRunner* agent;
  ShowFn show;
};

win::LRESULT ControlProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const win::CREATESTRUCT*>(lParam);
    win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(cs->lpCreateParams));
  }
  auto* state = reinterpret_cast<WindowState*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
  switch (message) {
    case win::WM_DESTROY:
      win::PostQuitMessage(0);
      return 0;
    case win::WM_CLOSE:
      win::DestroyWindow(hwnd);
      return 0;
    case win::WM_COMMAND: {
      const auto id = static_cast<win::WORD>(wParam & 0xFFFF);
      if (id == CmdGateQuit) {
        win::DestroyWindow(hwnd);
        return 0;
      }
      if ((id == CmdGateOptions || id == CmdGateStatus) && state != nullptr) {
        // The box waits for the user; the loop must keep running meanwhile.
        std::thread([text = state->agent->Status(), show = state->show] { show(kBoxTitle, text); }).detach();
        return 0;
      }
      break;
    }
    default:
      break;
  }
  return win::DefWindowProc(hwnd, message, wParam, lParam);
}

}  // namespace

void RunControlWindow(AgentRunner& agent, ShowFn show) {
  WindowState state{&agent, std::move(show)};
  win::WNDCLASS wc;
  wc.lpfnWndProc = ControlProc;
  wc.lpszClassName = kControlWindow;
  win::RegisterClass(wc);
  win::HWND hwnd =
      win::CreateWindowEx(0, kControlWindow, kControlWindow, 0, 0, 0, 0, 0, nullptr, 0, &state);
  if (hwnd == nullptr) {
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(m);
    never.wait(lock, [] { return false; });
  }
  win::MSG msg;
  while (win::GetMessage(&msg, nullptr, 0, 0) > 0) {
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  win::UnregisterClass(kControlWindow);
}

}  // namespace strovin
