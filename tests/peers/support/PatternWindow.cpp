/*
 * Paints stripes into a pixmap, makes it a window's background and gives that window the focus. If
 * the display cannot be opened the constructor stops early, so ok() has to be checked before Move.
 * Each step that others must see ends in XSync, which returns once the server has handled it.
 */
#include "tests/peers/support/PatternWindow.h"

namespace peers {

PatternWindow::PatternWindow(const std::string& display, int x, int y, int width, int height) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) return;
  const Window root = DefaultRootWindow(display_);
  const int depth = DefaultDepth(display_, DefaultScreen(display_));
  Pixmap pixmap = XCreatePixmap(display_, root, unsigned(width), unsigned(height), unsigned(depth));
  GC gc = XCreateGC(display_, pixmap, 0, nullptr);
  const unsigned long colours[] = {0xC03020, 0x20A040, 0x2040D0, 0xF0E060, 0x101010, 0xFFFFFF};
  for (int i = 0; i < 6; ++i) {
    XSetForeground(display_, gc, colours[i]);
    // The extra pixel covers rounding: at width 100 the stripes start at 0, 16, 33, 50, 66 and 83,
    // up to 17 apart.
    XFillRectangle(display_, pixmap, gc, i * width / 6, 0, unsigned(width / 6 + 1), unsigned(height));
    XFillRectangle(display_, pixmap, gc, 0, i * height / 6, unsigned(width / 3), unsigned(height / 12));
  }
  XFreeGC(display_, gc);
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = pixmap;
  // Keeps a window manager from placing or framing the window.
  attrs.override_redirect = True;
  window_ = XCreateWindow(display_, root, x, y, unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixmap | CWOverrideRedirect, &attrs);
  XFreePixmap(display_, pixmap);
  XMapRaised(display_, window_);
  XSync(display_, False);
  // Focus can only go to a viewable window, hence the mapping and XSync before it.
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
}

PatternWindow::~PatternWindow() {
  if (display_) XCloseDisplay(display_);
}

void PatternWindow::Move(int x, int y) {
  XMoveWindow(display_, window_, x, y);
  XSync(display_, False);
}

}  // namespace peers
