// A 32-bit property of an X window (atoms, cardinals, windows), read from the server.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace testsupport {

// The property's values; empty where the window has none of that type or it is not 32-bit.
inline std::vector<long> WindowProperty32(Display* dpy, Window w, const char* name, Atom type = AnyPropertyType) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 64, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      format == 32)
    for (unsigned long i = 0; i < count; ++i) out.push_back(reinterpret_cast<long*>(data)[i]);
  if (data) XFree(data);
  return out;
}

}  // namespace testsupport
