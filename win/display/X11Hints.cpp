// Change hints of the X11 backend: a thread with a connection of its own reports XDamage areas of
// the root window and XFixes cursor changes, and notices pointer motion by asking every 50 ms.
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "win/display/X11Display.h"

namespace win::x11 {

bool X11Screen::StartHints(HintSink sink) {
  if (!damage_ || !xfixes_) return false;
  std::lock_guard<std::mutex> lock(hintMutex_);
  if (hintThread_.joinable()) return true;
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) return false;
  hintThread_ = std::thread([this, sink = std::move(sink)] { HintLoop(sink); });
  return true;
}

void X11Screen::StopHints() {
  std::lock_guard<std::mutex> lock(hintMutex_);
  if (!hintThread_.joinable()) return;
  char byte = 1;
  while (write(wakeFds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  hintThread_.join();
  close(wakeFds_[0]);
  close(wakeFds_[1]);
  wakeFds_[0] = wakeFds_[1] = -1;
}

void X11Screen::HintLoop(HintSink sink) {
  Display* dpy = OpenDisplay(name_);
  if (!dpy) return;
  Window root = RootWindow(dpy, DefaultScreen(dpy));
  int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0;
  XDamageQueryExtension(dpy, &damageEvent, &damageError);
  XFixesQueryExtension(dpy, &fixesEvent, &fixesError);
  Damage damage = XDamageCreate(dpy, root, XDamageReportRawRectangles);
  XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
  XFlush(dpy);

  POINT last{-1, -1};
  while (!DisplayLost()) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == damageEvent + XDamageNotify) {
        const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(event);
        sink.changed(RECT{d.area.x, d.area.y, d.area.x + d.area.width, d.area.y + d.area.height});
      } else if (event.type == fixesEvent + XFixesCursorNotify) {
        sink.cursor();
      }
    }
    Window rootReturn, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    if (XQueryPointer(dpy, root, &rootReturn, &child, &x, &y, &wx, &wy, &mask) && (x != last.x || y != last.y)) {
      if (last.x >= 0) sink.cursor();
      last = POINT{x, y};
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int ready = poll(fds, 2, 50);
    if (ready > 0 && (fds[1].revents & POLLIN)) break;
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP))) break;
  }
  XDamageDestroy(dpy, damage);
  XCloseDisplay(dpy);
}

}  // namespace win::x11
