// Change hints of the X11 backend: a thread with a connection of its own reports XDamage areas of
// the root window and XFixes cursor changes, notices pointer motion by asking every 50 ms, and
// reports Pause pressed on the machine's own keyboards (XInput2 raw keys, which pass every grab).
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "win/display/Keys.h"
#include "win/display/X11Display.h"

namespace win::x11 {
namespace {

constexpr std::chrono::milliseconds kPointerMs{50};

// The XInput opcode when raw key presses of every device are selected on root (XInput 2.1 and
// later); 0 without.
int SelectRawKeys(Display* dpy, Window root) {
  int opcode = 0, event = 0, error = 0, major = 2, minor = 1;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
    return 0;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  ErrorTrap trap(dpy);
  XISelectEvents(dpy, root, &mask, 1);
  return trap.Failed() ? 0 : opcode;
}

// The virtual key of a raw press on the person's keyboard that the hints report; 0 for others
// (the technician's keys come through the XTest devices and do not count). One press may come
// twice, from its device and from the master device (seen while a grab holds the keyboard): the
// same press again, by its time and key, is taken once.
BYTE ReportedKey(Display* dpy, XGenericEventCookie* cookie, Time& lastTime, int& lastKey) {
  if (cookie->evtype != XI_RawKeyPress) return 0;
  const auto* e = static_cast<XIRawEvent*>(cookie->data);
  if (e->detail < 8 || e->detail > 255) return 0;
  if (XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(e->detail), 0, 0) != XK_Pause) return 0;
  if (!IsPhysicalDevice(dpy, e->sourceid)) return 0;
  if (e->time == lastTime && e->detail == lastKey) return 0;
  lastTime = e->time;
  lastKey = e->detail;
  return VK_PAUSE;
}

}  // namespace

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
  const int xinput = sink.key ? SelectRawKeys(dpy, root) : 0;
  Time lastKeyTime = 0;
  int lastKey = 0;
  XFlush(dpy);

  POINT last{-1, -1};
  auto nextPointer = std::chrono::steady_clock::now();
  while (!DisplayLost()) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == damageEvent + XDamageNotify) {
        const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(event);
        sink.changed(RECT{d.area.x, d.area.y, d.area.x + d.area.width, d.area.y + d.area.height});
      } else if (event.type == fixesEvent + XFixesCursorNotify) {
        sink.cursor();
      } else if (xinput != 0 && event.xcookie.type == GenericEvent && event.xcookie.extension == xinput &&
                 XGetEventData(dpy, &event.xcookie)) {
        const BYTE vk = ReportedKey(dpy, &event.xcookie, lastKeyTime, lastKey);
        XFreeEventData(dpy, &event.xcookie);
        if (vk != 0) sink.key(vk);
      }
    }
    // The pointer is asked every kPointerMs, however many events wake the loop in between.
    auto now = std::chrono::steady_clock::now();
    if (now >= nextPointer) {
      Window rootReturn, child;
      int x = 0, y = 0, wx, wy;
      unsigned mask;
      if (XQueryPointer(dpy, root, &rootReturn, &child, &x, &y, &wx, &wy, &mask) && (x != last.x || y != last.y)) {
        if (last.x >= 0) sink.cursor();
        last = POINT{x, y};
      }
      nextPointer = now + kPointerMs;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextPointer - now).count();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int ready = poll(fds, 2, int(std::clamp<long long>(wait, 0, kPointerMs.count())));
    if (ready > 0 && (fds[1].revents & POLLIN)) break;
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP))) break;
  }
  XDamageDestroy(dpy, damage);
  XCloseDisplay(dpy);
}

}  // namespace win::x11
