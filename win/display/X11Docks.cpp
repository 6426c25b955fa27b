// Docks that reserve no space (_NET_WM_WINDOW_TYPE_DOCK without _NET_WM_STRUT or
// _NET_WM_STRUT_PARTIAL): the window manager leaves them in _NET_WORKAREA, yet they cover what lies
// under them, so the work area of a monitor is cut back from the edge each one lies along.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>

#include "win/display/X11Display.h"

namespace win::x11 {
namespace {

constexpr unsigned long kMaxClients = 1024, kMaxTypes = 16;

bool HasProperty(Display* dpy, Window w, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(dpy);
  const int rc = XGetWindowProperty(dpy, w, property, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after,
                                    &data);
  if (data) XFree(data);
  return rc == Success && !trap.Failed() && actual != None;
}

std::vector<unsigned long> Items(Display* dpy, Window w, Atom property, Atom type, unsigned long want) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(dpy);
  const int rc = XGetWindowProperty(dpy, w, property, 0, static_cast<long>(want), False, type, &actual, &format, &count,
                                    &after, &data);
  std::vector<unsigned long> out;
  if (rc == Success && !trap.Failed() && data && actual == type && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + std::min(count, want));
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

RECT AvoidDocks(RECT work, const std::vector<RECT>& docks) {
  for (const RECT& d : docks) {
    if (d.right <= work.left || d.left >= work.right || d.bottom <= work.top || d.top >= work.bottom) continue;
    RECT cut = work;
    // A dock wider than high lies along the top or the bottom, else along a side: the half of the
    // work area its centre is in says which.
    if (d.right - d.left >= d.bottom - d.top) {
      if (d.top + d.bottom >= work.top + work.bottom) cut.bottom = std::min(work.bottom, d.top);
      else cut.top = std::max(work.top, d.bottom);
    } else {
      if (d.left + d.right >= work.left + work.right) cut.right = std::min(work.right, d.left);
      else cut.left = std::max(work.left, d.right);
    }
    if (cut.right > cut.left && cut.bottom > cut.top) work = cut;
  }
  return work;
}

std::vector<RECT> X11Screen::StrutlessDocksLocked() {
  std::vector<RECT> out;
  const Atom clientList = XInternAtom(dpy_, "_NET_CLIENT_LIST", True);
  if (clientList == None) return out;
  const Atom type = AtomNamed("_NET_WM_WINDOW_TYPE"), dock = AtomNamed("_NET_WM_WINDOW_TYPE_DOCK");
  const Atom strut = AtomNamed("_NET_WM_STRUT"), partial = AtomNamed("_NET_WM_STRUT_PARTIAL");
  for (unsigned long id : Items(dpy_, root_, clientList, XA_WINDOW, kMaxClients)) {
    const auto w = static_cast<Window>(id);
    const std::vector<unsigned long> types = Items(dpy_, w, type, XA_ATOM, kMaxTypes);
    if (std::find(types.begin(), types.end(), dock) == types.end()) continue;
    if (HasProperty(dpy_, w, strut) || HasProperty(dpy_, w, partial)) continue;
    XWindowAttributes a;
    int x = 0, y = 0;
    Window child = 0;
    ErrorTrap trap(dpy_);
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable ||
        !XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child) || trap.Failed())
      continue;
    out.push_back(RECT{x, y, x + a.width, y + a.height});
  }
  return out;
}

}  // namespace win::x11
