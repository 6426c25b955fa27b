// Keeps Orvane's own windows (its main window, each viewer's session panel) off the served screen,
// so that every server serves the same picture: each 50 ms, every shown top-level window inside
// the screen of width x height is moved below its right edge.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench {

class WindowsAside {
 public:
  WindowsAside(const std::string& display, int width, int height)
      : dpy_(XOpenDisplay(display.c_str())), width_(width), height_(height) {
    if (dpy_ == nullptr) throw std::runtime_error("cannot open " + display);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window gone meanwhile
    MoveAll();  // the main window is there before the first measure
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        MoveAll();
      }
    });
  }
  ~WindowsAside() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  WindowsAside(const WindowsAside&) = delete;
  WindowsAside& operator=(const WindowsAside&) = delete;

 private:
  void MoveAll() {
    Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable && a.x + a.width > 0 &&
          a.y + a.height > 0 && a.x < width_ && a.y < height_)
        XMoveWindow(dpy_, children[i], width_ + 100, height_ + 100);
    }
    if (children != nullptr) XFree(children);
    XSync(dpy_, False);
  }

  Display* dpy_;
  const int width_, height_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
