// The control window's procedure and loop.
#include "gateway/cmd/strovin/ControlWindow.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace strovin {
namespace {

// Runs the message loop on the calling thread and turns window commands into a status box or the
// end of the loop. The window procedure finds the agent and the show function through a pointer
// stored in the window at creation. LoopEnd lets other threads finish the loop: its mutex guards
// the window handle and the ended flag, so an end asked for before the window exists is kept until
// Attach.
struct WindowState {
  AgentRunner* agent;
  ShowFn show;
};

win::LRESULT ControlProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  // Messages sent before this one find a null state, hence the test below. The message still goes
  // on to DefWindowProc, whose result lets creation continue.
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
      // The low 16 bits hold the command: a wParam of 0x00010FBE gives 0x0FBE, which is 4030, the
      // quit command.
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

void LoopEnd::End() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (ended_) return;
  ended_ = true;
  if (hwnd_ != nullptr) win::PostMessage(hwnd_, win::WM_CLOSE, 0, 0);
  cv_.notify_all();
}

bool LoopEnd::Ended() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return ended_;
}

// Setting the handle and testing the flag under one lock leaves no gap: either End sees the window
// and posts the close, or this call does.
void LoopEnd::Attach(win::HWND hwnd) {
  std::lock_guard<std::mutex> guard(mutex_);
  hwnd_ = hwnd;
  if (ended_ && hwnd != nullptr) win::PostMessage(hwnd, win::WM_CLOSE, 0, 0);
}

void LoopEnd::WaitForEnd() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return ended_; });
}

void RunControlWindow(AgentRunner& agent, ShowFn show, LoopEnd* end) {
  // The window keeps a pointer to this local, so it must last until the loop is over.
  WindowState state{&agent, std::move(show)};
  win::WNDCLASS wc;
  wc.lpfnWndProc = ControlProc;
  wc.lpszClassName = kControlWindow;
  win::RegisterClass(wc);
  win::HWND hwnd =
      win::CreateWindowEx(0, kControlWindow, kControlWindow, 0, 0, 0, 0, 0, nullptr, 0, &state);
  if (hwnd == nullptr) {
    LoopEnd never;
    (end != nullptr ? end : &never)->WaitForEnd();
    win::UnregisterClass(kControlWindow);
    return;
  }
  if (end != nullptr) end->Attach(hwnd);
  win::MSG msg;
  // GetMessage gives 0 for WM_QUIT and -1 on failure; both end the loop.
  while (win::GetMessage(&msg, nullptr, 0, 0) > 0) {
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  // Clears the handle so that a later End posts nothing to a window that is gone.
  if (end != nullptr) end->Attach(nullptr);
  win::UnregisterClass(kControlWindow);
}

}  // namespace strovin
