// A focused top-level window with a striped background the X server repaints by itself, so the
// served side sees it as the foreground window and a move of it becomes a copy.
#pragma once

#include <string>

#include <X11/Xlib.h>

namespace peers {

class PatternWindow {
 public:
  PatternWindow(const std::string& display, int x, int y, int width, int height);
  ~PatternWindow();
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;

  bool ok() const { return display_ != nullptr; }
  void Move(int x, int y);

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

}  // namespace peers
