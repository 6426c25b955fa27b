// A real XEmbed tray (trayer) on a test's display, and what a test reads of the icons docked in
// it: their windows, names, place and pixels, read through an X connection of the test's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/peers/support/Process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

// trayer on the display (env holds its DISPLAY), at the edge ("top", "bottom") and alignment
// ("left", "right") given.
inline std::unique_ptr<peers::Process> StartTrayer(const std::vector<std::string>& env, const std::string& edge = "top",
                                                   const std::string& align = "left") {
  return std::make_unique<peers::Process>(
      std::vector<std::string>{"trayer", "--edge", edge, "--align", align, "--widthtype", "request", "--height", "32",
                               "--transparent", "false", "--tint", "0x808080", "--SetDockType", "true"},
      env);
}

inline Window TrayOwner(Display* dpy) {
  return XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False));
}

inline std::string NameOf(Display* dpy, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 256, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr)
    name.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return name;
}

inline bool Embeddable(Display* dpy, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom info = XInternAtom(dpy, "_XEMBED_INFO", False);
  const bool has =
      XGetWindowProperty(dpy, w, info, 0, 2, False, info, &type, &format, &count, &after, &data) == Success &&
      count == 2;
  if (data) XFree(data);
  return has;
}

// The first icon window inside the tray (not on the root), when viewable; 0 while there is none.
inline Window DockedIcon(Display* dpy) {
  const Window root = DefaultRootWindow(dpy);
  std::vector<Window> todo{root};
  for (std::size_t i = 0; i < todo.size() && i < 4096; ++i) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, todo[i], &rootReturn, &parent, &children, &n)) continue;
    for (unsigned int c = 0; c < n; ++c) {
      const Window w = children[c];
      if (todo[i] != root && Embeddable(dpy, w)) {
        XWindowAttributes a;
        const bool shown = XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
        XFree(children);
        return shown ? w : 0;
      }
      todo.push_back(w);
    }
    if (children) XFree(children);
  }
  return 0;
}

// An icon window left on the root as a window of its own.
inline bool IconOnRoot(Display* dpy) {
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &rootReturn, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int c = 0; c < n && !found; ++c) found = Embeddable(dpy, children[c]);
  if (children) XFree(children);
  return found;
}

// The window's point at (fx/4, fy/4) of its size, on the root.
inline XPoint OnRoot(Display* dpy, Window w, int fx, int fy) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return XPoint{-1, -1};
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), a.width * fx / 4, a.height * fy / 4, &x, &y, &child);
  return XPoint{static_cast<short>(x), static_cast<short>(y)};
}

// The window's rectangle on the root: x, y, width, height.
inline XRectangle RectOnRoot(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return XRectangle{0, 0, 0, 0};
  const XPoint at = OnRoot(dpy, w, 0, 0);
  return XRectangle{at.x, at.y, static_cast<unsigned short>(a.width), static_cast<unsigned short>(a.height)};
}

// The colour on the screen (0xRRGGBB) at (fx/4, fy/4) of the window: an icon's lower right part
// holds its opaque colour in the tests' icons, the tray's background shows through elsewhere.
inline unsigned long PixelOf(Display* dpy, Window w, int fx, int fy) {
  const XPoint at = OnRoot(dpy, w, fx, fy);
  if (at.x < 0) return ~0ul;
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), at.x, at.y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return ~0ul;
  const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return p;
}

}  // namespace testsupport
