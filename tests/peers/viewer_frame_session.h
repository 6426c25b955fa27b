// A windowed session (frame, view, toolbar) on a window thread of its own that runs the session's
// message loop, as the viewer application runs one.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "vncviewer/ViewerWindows.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace viewertest {

// After the session laid itself out, the frame is placed at (0, 0) at the framebuffer's scaled size.
class FrameSession {
 public:
  // place false: the frame stays where the session's own layout put it.
  FrameSession(VNCOptions opts, int port, bool place = true) {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, opts, port, place, &started] {
      auto conn = NewWindowedConnection(opts, 0, "127.0.0.1", port, nullptr);
      if (conn->Run() != 1) {
        started.set_value(false);
        ended_ = true;
        return;
      }
      ClientConnection* c = conn.release();  // the frame's WM_DESTROY deletes it
      frame_ = c->FrameWindow();
      host_ = c->ToolbarHost();
      view_ = c->ViewWindow();
      // The session lays itself out first (autoscale, centring, the foreground), as the reading
      // thread asks once it runs; the test's own place for the frame comes after that.
      for (int i = 0; i < 1000 && !LaidOut(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      width_ = c->Width() * opts.scaleNumerator / opts.scaleDenominator;
      height_ = c->Height() * opts.scaleNumerator / opts.scaleDenominator;
      if (place) win::MoveWindow(frame_, 0, 0, width_, height_, win::TRUE);
      started.set_value(true);
      RunSessionMessageLoop();
      ended_ = true;
    });
    ok_ = ready.wait_for(std::chrono::seconds(30)) == std::future_status::ready && ready.get();
  }
  ~FrameSession() {
    Close();
    if (thread_.joinable()) thread_.join();
  }
  FrameSession(const FrameSession&) = delete;
  FrameSession& operator=(const FrameSession&) = delete;

  // Closes the frame as its close box does; true once the window thread's loop has ended (5 s).
  bool Close() {
    if (!ended_ && frame_ != nullptr) win::PostMessage(frame_, win::WM_CLOSE, 0, 0);
    for (int i = 0; i < 500 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended_ && thread_.joinable()) thread_.join();
    return ended_;
  }
  bool ok() const { return ok_; }
  bool ended() const { return ended_; }
  win::HWND frame() const { return frame_; }
  win::HWND view() const { return view_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The toolbar host's place in the frame.
  win::RECT ToolbarArea() const {
    win::RECT f{}, h{};
    win::GetLayerWindowRect(frame_, &f);
    win::GetLayerWindowRect(host_, &h);
    return win::RECT{h.left - f.left, h.top - f.top, h.right - f.left, h.bottom - f.top};
  }

 private:
  // Runs the window thread's messages so far; true once the session's layout was among them.
  bool LaidOut() {
    win::MSG msg;
    bool done = false;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
      done = done || (msg.hwnd == frame_ && msg.message == kMsgSizeWindows && msg.wParam == 1);
      win::TranslateMessage(&msg);
      win::DispatchMessage(&msg);
    }
    return done;
  }

  std::thread thread_;
  std::atomic<bool> ended_{false};
  bool ok_ = false;
  win::HWND frame_ = nullptr, host_ = nullptr, view_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace viewertest
