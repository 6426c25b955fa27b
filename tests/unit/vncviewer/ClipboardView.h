// A plain layer window standing in for a session's view: it joins the clipboard chain through the
// connection and hands WM_DRAWCLIPBOARD and WM_CHANGECBCHAIN to it, as the real view does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "vncviewer/ClientConnection.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace viewertest {

class ClipboardView {
 public:
  explicit ClipboardView(ClientConnection& conn) : conn_(conn) {
    static const bool registered = [] {
      win::WNDCLASS wc;
      wc.lpfnWndProc = &ClipboardView::Proc;
      wc.lpszClassName = "Clipboard test view";
      return win::RegisterClass(wc) != 0;
    }();
    (void)registered;
    hwnd_ = win::CreateWindowEx(0, "Clipboard test view", "view", win::WS_OVERLAPPED, 0, 0, 100, 100, nullptr, 0,
                                nullptr);
    win::SetWindowLongPtr(hwnd_, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(&conn_));
    conn_.SetSessionWindows(nullptr, hwnd_, nullptr, nullptr);
    conn_.JoinClipboardChain();
  }
  ~ClipboardView() {
    conn_.LeaveClipboardChain();
    win::DestroyWindow(hwnd_);
    conn_.SetSessionWindows(nullptr, nullptr, nullptr, nullptr);
  }
  ClipboardView(const ClipboardView&) = delete;
  ClipboardView& operator=(const ClipboardView&) = delete;
  win::HWND hwnd() const { return hwnd_; }

 private:
  static win::LRESULT Proc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
    auto* conn = reinterpret_cast<ClientConnection*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
    if (conn && message == win::WM_DRAWCLIPBOARD) {
      conn->OnClipboardChanged();
      return 0;
    }
    if (conn && message == win::WM_CHANGECBCHAIN) {
      conn->ClipboardChainChanged(reinterpret_cast<win::HWND>(wParam), reinterpret_cast<win::HWND>(lParam));
      return 0;
    }
    return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
  ClientConnection& conn_;
  win::HWND hwnd_ = nullptr;
};

// Dispatches the calling thread's messages for about ms milliseconds.
inline void PumpMessages(int ms = 100) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    win::MSG msg;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Pumps until done() holds, at most tries times 20 ms.
inline bool PumpUntil(const std::function<bool()>& done, int tries = 250) {
  for (int i = 0; i < tries && !done(); ++i) PumpMessages(20);
  return done();
}

}  // namespace viewertest
