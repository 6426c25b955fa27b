// Display changes of the X11 backend: a thread with a connection of its own hears RandR's notices
// (the screen's size, outputs plugged or unplugged, CRTCs set) and the root's colormap notices, and
// tells every top-level window of the process with WM_DISPLAYCHANGE or WM_PALETTECHANGED, as the
// platform broadcasts them.
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "win/display/X11Display.h"
#include "win/ui/MessageQueue.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/Messages.h"
#include "win/ui/WindowGeometry.h"

namespace win::x11 {
namespace {

// One change (xrandr, a monitor plugged in) arrives as several notices: they are gathered until
// none came for this long, so the windows hear of it once.
constexpr int kSettleMs = 150;
constexpr auto kSettleMax = std::chrono::seconds(2);


}  // namespace

void X11Screen::StartChangeWatch() {
  // The notices are selected before this returns, so no change made from now on goes unheard.
  Display* dpy = OpenDisplay(name_);
  if (!dpy) return;
  int rrEvent = 0, rrError = 0;
  const bool randr = XRRQueryExtension(dpy, &rrEvent, &rrError);
  const Window root = RootWindow(dpy, DefaultScreen(dpy));
  if (randr) XRRSelectInput(dpy, root, RRScreenChangeNotifyMask | RROutputChangeNotifyMask | RRCrtcChangeNotifyMask);
  XSelectInput(dpy, root, ColormapChangeMask);
  XSync(dpy, False);
  if (pipe2(changeWake_, O_CLOEXEC) != 0) {
    changeWake_[0] = changeWake_[1] = -1;
    XCloseDisplay(dpy);
    return;
  }
  changeThread_ = std::thread([this, dpy, randr, rrEvent] { ChangeLoop(dpy, randr ? rrEvent : -1); });
}

void X11Screen::StopChangeWatch() {
  if (!changeThread_.joinable()) return;
  char byte = 1;
  while (write(changeWake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  changeThread_.join();
  close(changeWake_[0]);
  close(changeWake_[1]);
  changeWake_[0] = changeWake_[1] = -1;
}

void X11Screen::ChangeLoop(Display* dpy, int rrEvent) {
  const Window root = RootWindow(dpy, DefaultScreen(dpy));
  const bool randr = rrEvent >= 0;

  bool display = false, palette = false;
  std::chrono::steady_clock::time_point first{};
  while (!DisplayLost()) {
    bool heard = false;
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (randr && event.type == rrEvent + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        display = heard = true;
      } else if (randr && event.type == rrEvent + RRNotify) {
        display = heard = true;
      } else if (event.type == ColormapNotify) {
        palette = heard = true;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (heard && first == std::chrono::steady_clock::time_point{}) first = now;
    const bool pending = display || palette;
    if (pending && (!heard || now - first >= kSettleMax)) {
      if (display) {
        Window rootReturn;
        int x, y;
        unsigned w = 0, h = 0, border, depth;
        XGetGeometry(dpy, root, &rootReturn, &x, &y, &w, &h, &border, &depth);
        PostToTopLevels(WM_DISPLAYCHANGE, static_cast<WPARAM>(format_.bitsPerPixel),
                        MAKELPARAM(static_cast<int>(w), static_cast<int>(h)));
      }
      if (palette) PostToTopLevels(WM_PALETTECHANGED, 0, 0);
      display = palette = false;
      first = {};
    }
    // While notices come in, the next wait is short: the change is told once they stop.
    const int wait = display || palette ? kSettleMs : -1;
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {changeWake_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, wait);
    if (ready > 0 && (fds[1].revents & POLLIN)) break;
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP))) break;
  }
  XCloseDisplay(dpy);
}

}  // namespace win::x11

namespace win {

void PostToTopLevels(UINT message, WPARAM wParam, LPARAM lParam) {
  struct Broadcast {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  } b{message, wParam, lParam};
  EnumWindows(
      [](HWND hwnd, LPARAM p) {
        const auto* m = reinterpret_cast<const Broadcast*>(p);
        PostMessage(hwnd, m->message, m->wParam, m->lParam);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&b));
}

}  // namespace win
