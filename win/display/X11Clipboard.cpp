// The X11 screen's clipboard: a thread with a connection of its own owns and reads the display's
// CLIPBOARD selection for the served side.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "win/display/ClipboardRead.h"
#include "win/display/X11Display.h"
#include "win/display/X11Selection.h"

namespace win::x11 {

bool X11Screen::StartClipboard(std::function<void(std::string text)> copied) {
  std::lock_guard<std::mutex> lock(clipMutex_);
  if (!xfixes_) return false;
  if (!clipThread_.joinable()) {
    if (pipe2(clipWake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    clipStop_ = false;
    clipThread_ = std::thread([this] { ClipboardLoop(); });
  }
  clipCopied_ = std::move(copied);
  return true;
}

void X11Screen::StopClipboard() {
  std::lock_guard<std::mutex> lock(clipMutex_);
  clipCopied_ = nullptr;  // the thread calls them only under this lock
  clipFilesCopied_ = nullptr;
}

void X11Screen::SetClipboardText(const std::string& text) {
  std::lock_guard<std::mutex> lock(clipMutex_);
  if (!clipThread_.joinable()) return;
  clipOwn_ = ClipboardOffer{text, {}};
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(clipWake_[1], &byte, 1);
}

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
        own.swap(clipOwn_);
      }
      if (own) selection.Own(std::move(*own));
      XFlush(dpy);
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        selection.Handle(event);
      }
      XFlush(dpy);
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {clipWake_[0], POLLIN, 0}};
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
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
      if (poll(&fd, 1, int(left.count())) < 0 && errno != EINTR) break;
    }
  }
  XCloseDisplay(dpy);
  return result;
}

}  // namespace win
