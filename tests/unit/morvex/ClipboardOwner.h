// A test's stand-in for another program's clipboard on an X display: a window with the given pid
// that owns CLIPBOARD and answers TARGETS, on a connection and thread of its own.
#pragma once

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace clipfilestest {

// The constructor makes the window, claims the selection and syncs before it starts the thread, so
// the X server has handled the claim when construction returns. The thread then answers selection
// requests until the destructor sets stop_, joins it and only then closes the connection it was
// using. If the display cannot be opened, no thread starts and Owns() is false.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, long pid) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    // Format 32 makes Xlib read the data as C longs, so a long can be passed by its address.
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ClipboardOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool Owns() { return dpy_ && XGetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False)) == window_; }

 private:
  void Serve() {
    const Atom targets = XInternAtom(dpy_, "TARGETS", False);
    const Atom offered[] = {targets, XInternAtom(dpy_, "UTF8_STRING", False),
                            XInternAtom(dpy_, "text/uri-list", False)};
    while (!stop_) {
      pollfd fd = {ConnectionNumber(dpy_), POLLIN, 0};
      // XPending comes first because events Xlib has already read no longer show on the socket.
      // The 50 ms limit bounds how long a set stop_ goes unseen.
      if (XPending(dpy_) == 0 && poll(&fd, 1, 50) <= 0) continue;
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type != SelectionRequest) continue;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        // None refuses the request. It stays for any target but TARGETS, the offered text types
        // included.
        reply.xselection.property = None;
        if (r.target == targets) {
          XChangeProperty(dpy_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(offered), 3);
          reply.xselection.property = r.property;
        }
        XSendEvent(dpy_, r.requestor, False, 0, &reply);
        XFlush(dpy_);
      }
    }
  }

  Display* dpy_;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace clipfilestest
