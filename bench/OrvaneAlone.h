// Serving Orvane as a user runs it, for the benchmarks: its gateway off through the "UseGate"
// setting (no Strovin beside it, so no box about a missing one), and a check that it shows no window
// but its main window, for any other (a box, a dialog) would add its cost to every figure.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "win/sys/RegKey.h"
#include "win/sys/Registry.h"

namespace bench {

// Writes the DWORD setting `name` under Software\Orvane of the user's hive in the layer's root
// `root` (the HALVEK_ROOT the program is started with).
inline void StoreUserSetting(const std::string& root, const char* name, win::DWORD value) {
  ::setenv("HALVEK_ROOT", root.c_str(), 1);
  win::RegKey key;
  if (key.Create(win::HKEY_CURRENT_USER, "Software\\Orvane") != win::ERROR_SUCCESS ||
      win::RegSetValueEx(key.Get(), name, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value),
                         sizeof value) != win::ERROR_SUCCESS)
    throw std::runtime_error(std::string("cannot store the setting ") + name + " under " + root);
}

inline void TurnGatewayOff(const std::string& root) { StoreUserSetting(root, "UseGate", 0); }

// The titles of the shown top-level windows of process `pid` on `display` other than its main
// window: every window owned by another (a box, a dialog), and each beyond the first unowned one.
inline std::vector<std::string> OtherWindows(const std::string& display, long pid) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) throw std::runtime_error("cannot open " + display);
  std::vector<std::string> others;
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  bool mainSeen = false;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      long owner = -1;
      if (XGetWindowProperty(dpy, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr && items == 1 && format == 32)
        owner = *reinterpret_cast<long*>(data);
      if (data != nullptr) XFree(data);
      if (owner != pid) continue;
      Window transientFor = 0;
      const bool owned = XGetTransientForHint(dpy, children[i], &transientFor) != 0 && transientFor != 0;
      if (!owned && !mainSeen) {
        mainSeen = true;
        continue;
      }
      char* name = nullptr;
      XFetchName(dpy, children[i], &name);
      others.push_back(name != nullptr ? name : "(untitled)");
      if (name != nullptr) XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(dpy);
  return others;
}

// After `settleMs` (for windows that a starting program opens at once) and up to `clearMs` more
// (for a session's panel to close after its viewer left), throws, naming them, while `pid` still
// shows any window but its main window on `display`.
inline void RequireMainWindowOnly(const std::string& display, long pid, const std::string& what, long settleMs,
                                  long clearMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(clearMs);
  std::vector<std::string> others = OtherWindows(display, pid);
  while (!others.empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    others = OtherWindows(display, pid);
  }
  if (others.empty()) return;
  std::string names;
  for (const std::string& n : others) names += (names.empty() ? "\"" : ", \"") + n + "\"";
  throw std::runtime_error(what + " shows windows besides its main window (" + names +
                           "): their cost would be added to every figure, so nothing is measured");
}

}  // namespace bench
