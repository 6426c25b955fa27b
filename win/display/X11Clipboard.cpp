// The X11 screen's clipboard: a thread with a connection of its own owns and reads the display's
// CLIPBOARD selection for the served side.
#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "win/display/ClipboardRead.h"
#include "win/display/X11Display.h"
#include "win/display/X11Selection.h"

namespace win::x11 {

// The first call makes the wake pipe and the thread; a later call while the thread is joinable
// only replaces the callback. The callback runs on the clipboard thread with clipMutex_ held, so
// it must not call back into the methods here that lock it, or it deadlocks.
bool X11Screen::StartClipboard(std::function<void(std::string text)> copied) {
  std::lock_guard<std::mutex> lock(clipMutex_);
  if (!xfixes_) return false;
  if (!clipThread_.joinable()) {
    // Non-blocking at both ends: a full pipe cannot stall a writer that holds clipMutex_, and the
    // loop's draining read ends once the pipe is empty.
    if (pipe2(clipWake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // EndClipboardThread leaves this true, so it is cleared before a new thread can look at it.
    clipStop_ = false;
    clipThread_ = std::thread([this] { ClipboardLoop(); });
  }
  clipCopied_ = std::move(copied);
  return true;
}

// Only the callbacks go. The thread and its connection stay, as a selection lasts no longer than
// the client that owns it; EndClipboardThread ends them.
void X11Screen::StopClipboard() {
  std::lock_guard<std::mutex> lock(clipMutex_);
  clipCopied_ = nullptr;  // the thread calls them only under this lock
  clipFilesCopied_ = nullptr;
}

void X11Screen::SetClipboardText(const std::string& text) {
  std::lock_guard<std::mutex> lock(clipMutex_);
  if (!clipThread_.joinable()) return;
  // One slot, not a queue: of two offers set before the thread wakes, only the later is taken. The
  // byte below gets the thread out of poll.
  clipOwn_ = ClipboardOffer{text, {}};
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(clipWake_[1], &byte, 1);
}

// Does not start the thread, so files are heard only once StartClipboard has. StopClipboard drops
// this callback too, and it must then be set again.
void X11Screen::WatchClipboardFiles(std::function<void(std::vector<std::string> files)> filesCopied) {
  std::lock_guard<std::mutex> lock(clipMutex_);
  clipFilesCopied_ = std::move(filesCopied);
}

void X11Screen::SetClipboardFiles(const std::vector<std::string>& files) {
  std::lock_guard<std::mutex> lock(clipMutex_);
  if (!clipThread_.joinable()) return;
  clipOwn_ = ClipboardOffer{std::nullopt, files};
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(clipWake_[1], &byte, 1);
}

// The lock is released before the join because ClipboardLoop takes clipMutex_ on each round and
// would otherwise never reach its stop check. The pipe is closed only after the join, while nobody
// polls it.
void X11Screen::EndClipboardThread() {
  {
    std::lock_guard<std::mutex> lock(clipMutex_);
    if (!clipThread_.joinable()) return;
    clipStop_ = true;
    clipCopied_ = nullptr;
    clipFilesCopied_ = nullptr;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(clipWake_[1], &byte, 1);
  }
  clipThread_.join();
  close(clipWake_[0]);
  close(clipWake_[1]);
  clipWake_[0] = clipWake_[1] = -1;
}

void X11Screen::ClipboardLoop() {
  Display* dpy = OpenDisplay(name_);
  if (!dpy) return;
  {
    // The inner scope ends the selection before its connection is closed. An offer with files goes
    // to the files callback alone, even if it carries text as well; empty text is dropped.
    Selection selection(dpy, [this](ClipboardOffer offer) {
      std::lock_guard<std::mutex> lock(clipMutex_);
      if (!offer.files.empty()) {
        if (clipFilesCopied_) clipFilesCopied_(std::move(offer.files));
        return;
      }
      if (!offer.text || offer.text->empty()) return;
      if (clipCopied_) clipCopied_(std::move(*offer.text));
    });
    for (;;) {
      std::optional<ClipboardOffer> own;
      {
        std::lock_guard<std::mutex> lock(clipMutex_);
        if (clipStop_ || DisplayLost()) break;
        // Swapping empties clipOwn_, so each offer is taken once. The selection is then used
        // without the lock, which its callback takes itself.
        own.swap(clipOwn_);
      }
      if (own) selection.Own(std::move(*own));
      XFlush(dpy);
      // Events Xlib has already read from the socket do not wake poll, so the queue is emptied
      // before sleeping.
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        selection.Handle(event);
      }
      XFlush(dpy);
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {clipWake_[0], POLLIN, 0}};
      // The one-second limit brings the loop back to its DisplayLost check even when nothing
      // arrives.
      const int ready = poll(fds, 2, 1000);
      if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP))) break;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        char drain[64];
        while (read(clipWake_[0], drain, sizeof drain) > 0) {
        }
      }
    }
  }
  XCloseDisplay(dpy);
}

}  // namespace win::x11

namespace win {

// Reads once over a connection of its own, with no need of the clipboard thread. The result starts
// as timed out and changes only when an offer arrives or there is nothing to ask; an offer without
// files counts as failed.
DWORD ReadDisplayClipboardFiles(const std::string& display, unsigned timeoutMs, std::vector<std::string>& files) {
  files.clear();
  Display* dpy = x11::OpenDisplay(display);
  if (!dpy) return kClipReadFailed;
  DWORD result = kClipReadTimedOut;
  {
    bool done = false;
    x11::Selection selection(dpy, [&](ClipboardOffer offer) {
      done = true;
      result = offer.files.empty() ? kClipReadFailed : kClipReadOk;
      files = std::move(offer.files);
    });
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    // With no owner there is nobody to answer, so this fails at once instead of waiting out the
    // timeout.
    if (!selection.Active() || XGetSelectionOwner(dpy, clipboard) == None) {
      result = kClipReadFailed;
      done = true;
    } else {
      selection.ReadCurrent();
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done && !DisplayLost()) {
      XFlush(dpy);
      while (!done && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        selection.Handle(event);
      }
      if (done) break;
      // Measured against a fixed end, so unrelated events cannot prolong the wait: with 500 ms
      // given and an event after 200, the next poll gets 300. An interrupted poll goes round with
      // what is left.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
      if (poll(&fd, 1, int(left.count())) < 0 && errno != EINTR) break;
    }
  }
  XCloseDisplay(dpy);
  return result;
}

namespace {

// A 32-bit property of w's client or of w itself, the first item; 0 when absent.
unsigned long FirstCardinal(Display* dpy, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long value = 0;
  // The window belongs to another client and may vanish at any moment; untrapped, the X error
  // would reach Xlib's default handler, which exits the process.
  x11::ErrorTrap trap(dpy);
  // Xlib hands over format 32 items as C longs, whatever their width, hence the cast to unsigned
  // long.
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual, &format, &count, &after, &data) == Success &&
      !trap.Failed() && data != nullptr && actual == type && format == 32 && count == 1)
    value = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return value;
}

}  // namespace

// True means that the selection has an owner, not that the description is complete: the pid stays
// 0 if no window names it, and the formats stay empty if the owner refuses or is too slow.
bool DescribeDisplayClipboard(const std::string& display, unsigned timeoutMs, ClipboardDescription& out) {
  out = ClipboardDescription{};
  Display* dpy = x11::OpenDisplay(display);
  if (!dpy) return false;
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom targets = XInternAtom(dpy, "TARGETS", False);
  const Window owner = XGetSelectionOwner(dpy, clipboard);
  if (owner == None) {
    XCloseDisplay(dpy);
    return false;
  }
  // Toolkits own the selection from a hidden window of theirs; the pid is on it or on its leader.
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  unsigned long pid = FirstCardinal(dpy, owner, pidAtom, XA_CARDINAL);
  if (pid == 0) {
    const Window leader = FirstCardinal(dpy, owner, XInternAtom(dpy, "WM_CLIENT_LEADER", False), XA_WINDOW);
    if (leader != 0) pid = FirstCardinal(dpy, leader, pidAtom, XA_CARDINAL);
  }
  out.ownerPid = static_cast<DWORD>(pid);
  // Never mapped; it is only the requestor on which the owner leaves its list of targets.
  const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  const Atom into = XInternAtom(dpy, "HALVEK_TARGETS", False);
  XConvertSelection(dpy, clipboard, targets, into, window, CurrentTime);
  XFlush(dpy);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool answered = false;
  while (!answered && !DisplayLost()) {
    while (!answered && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == SelectionNotify && event.xselection.requestor == window) {
        answered = true;
        // None is the owner's refusal. As answered is already set, the outer loop ends too, with
        // no formats.
        if (event.xselection.property == None) break;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, window, into, 0, long(kMaxDescribedFormats), True, XA_ATOM, &actual, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && actual == XA_ATOM && format == 32) {
          const auto* atoms = reinterpret_cast<const Atom*>(data);
          for (unsigned long i = 0; i < count && out.formats.size() < kMaxDescribedFormats; ++i) {
            // A trap for each atom, so that a bad one costs only its own name.
            x11::ErrorTrap trap(dpy);
            char* name = XGetAtomName(dpy, atoms[i]);
            if (name != nullptr && !trap.Failed()) out.formats.emplace_back(name);
            if (name) XFree(name);
          }
        }
        if (data) XFree(data);
      }
    }
    if (answered) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
    if (poll(&fd, 1, int(left.count())) < 0 && errno != EINTR) break;
  }
  XDestroyWindow(dpy, window);
  XCloseDisplay(dpy);
  return true;
}

bool DescribeScreenClipboard(unsigned timeoutMs, ClipboardDescription& out) {
  const std::shared_ptr<Screen> screen = CurrentScreen();
  // The cast gives null both for no screen and for a screen of another backend. Only the display's
  // name is used from it; the query opens its own connection.
  const auto* x = dynamic_cast<const x11::X11Screen*>(screen.get());
  if (x == nullptr) {
    out = ClipboardDescription{};
    return false;
  }
  return DescribeDisplayClipboard(x->DisplayName(), timeoutMs, out);
}

}  // namespace win
