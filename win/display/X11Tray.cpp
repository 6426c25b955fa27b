// The freedesktop system tray: one thread with its own X connection docks an XEmbed icon window
// per icon with the tray that owns _NET_SYSTEM_TRAY_S<screen>, docks them again with a tray that
// appears later (telling the process's top-level windows with "TaskbarCreated"), keeps where each
// docked icon is on the screen, and turns the person's clicks on them into the icons' callback
// messages.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "win/core/UniqueFd.h"
#include "win/display/X11Display.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RegisteredMessages.h"
#include "win/ui/WindowGeometry.h"
#include "win/ui/Tray.h"
#include "win/ui/TrayHost.h"

namespace win::detail {
namespace {

constexpr long kSystemTrayRequestDock = 0;
constexpr long kXembedMapped = 1;
constexpr int kDefaultSize = 22;  // until the tray gives the window its size
constexpr int kMaxSize = 256;

using IconKey = std::pair<HWND, UINT>;

class XEmbedTray final : public TrayHost {
 public:
  XEmbedTray(Display* dpy, int wakeRead, int wakeWrite) : dpy_(dpy), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {
    const int screen = DefaultScreen(dpy_);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    trayAtom_ = XInternAtom(dpy_, selection.c_str(), False);
    opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    manager_ = XInternAtom(dpy_, "MANAGER", False);
    xembedInfo_ = XInternAtom(dpy_, "_XEMBED_INFO", False);
    netWmName_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    // A tray that starts later announces itself to the root's clients (MANAGER).
    XSelectInput(dpy_, DefaultRootWindow(dpy_), StructureNotifyMask);
    thread_ = std::thread([this] { Run(); });
  }

  ~XEmbedTray() override {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    if (!DisplayLost()) {
      for (auto& [key, icon] : icons_)
        if (icon.window != 0) XDestroyWindow(dpy_, icon.window);
      XCloseDisplay(dpy_);
    } else {
      // A lost connection's clean-up could wait for good: it stays reachable for the process's end.
      // Never destroyed: the leak check at the process's end runs after static destructors.
      static std::mutex abandonedLock;
      static auto* abandoned = new std::vector<Display*>;
      std::lock_guard<std::mutex> guard(abandonedLock);
      abandoned->push_back(dpy_);
    }
  }

  void Show(const TrayIconView& icon) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      pending_.emplace_back(icon, false);
    }
    Wake();
  }

  void Enable(bool on) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      enable_ = on;
    }
    Wake();
  }

  std::optional<RECT> IconRect(HWND hwnd, UINT id) override {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = placed_.find(IconKey{hwnd, id});
    if (it == placed_.end()) return std::nullopt;
    return it->second;
  }

  void Remove(HWND hwnd, UINT id) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      TrayIconView gone;
      gone.hwnd = hwnd;
      gone.id = id;
      pending_.emplace_back(std::move(gone), true);
    }
    Wake();
  }

 private:
  struct Icon {
    TrayIconView view;
    Window window = 0;
    int width = kDefaultSize, height = kDefaultSize;
  };

  void Wake() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite_.get(), &byte, 1);  // a full pipe already wakes it
  }

  void Run() {
    FindTray(false);
    while (!stop_ && !DisplayLost()) {
      TakePending();
      // The tray itself may have moved (a panel placed by the window manager) without telling
      // its icons: their places are read again each round, at least once a second.
      for (auto& [key, icon] : icons_)
        if (icon.window != 0) Place(icon);
      XFlush(dpy_);
      while (!stop_ && XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        Handle(event);
      }
      if (stop_) break;
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      poll(fds, 2, 1000);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (read(wakeRead_.get(), drain, sizeof drain) > 0) {
        }
      }
    }
  }

  void TakePending() {
    std::vector<std::pair<TrayIconView, bool>> work;
    std::optional<bool> enable;
    {
      std::lock_guard<std::mutex> guard(lock_);
      work.swap(pending_);
      enable.swap(enable_);
    }
    if (enable && *enable != enabled_) {
      enabled_ = *enable;
      for (auto& [key, icon] : icons_) {
        if (!enabled_ && icon.window != 0) XDestroyWindow(dpy_, icon.window);
        if (!enabled_) {
          icon.window = 0;
          Unplace(key);
        }
        if (enabled_ && tray_ != 0) Dock(icon);
      }
    }
    for (auto& [view, removed] : work) {
      const IconKey key{view.hwnd, view.id};
      auto it = icons_.find(key);
      if (removed) {
        if (it == icons_.end()) continue;
        if (it->second.window != 0) XDestroyWindow(dpy_, it->second.window);  // the tray lets it go
        icons_.erase(it);
        Unplace(key);
        continue;
      }
      if (it == icons_.end()) it = icons_.emplace(key, Icon{}).first;
      it->second.view = std::move(view);
      if (it->second.window == 0) {
        if (tray_ != 0 && enabled_) Dock(it->second);
      } else {
        SetName(it->second);
        Draw(it->second);
      }
    }
  }

  // The tray's owner now; a new one gets every icon. A tray that appears after the start is told to
  // the process's top-level windows, as a restarted shell is ("TaskbarCreated").
  void FindTray(bool announce) {
    XGrabServer(dpy_);  // the owner must not go between the look-up and the watch
    const Window owner = XGetSelectionOwner(dpy_, trayAtom_);
    if (owner != 0) XSelectInput(dpy_, owner, StructureNotifyMask);
    XUngrabServer(dpy_);
    if (owner == tray_) return;
    Undock();
    tray_ = owner;
    if (tray_ == 0) return;
    if (enabled_)
      for (auto& [key, icon] : icons_) Dock(icon);
    if (announce) AnnounceTray();
  }

  static void AnnounceTray() {
    static const UINT created = RegisterWindowMessage("TaskbarCreated");
    if (created == 0) return;
    EnumWindows(
        [](HWND hwnd, LPARAM message) {
          PostMessage(hwnd, static_cast<UINT>(message), 0, 0);
          return TRUE;
        },
        static_cast<LPARAM>(created));
  }

  // Where the icon's window is on the root now, for what shows next to it; none while it is not
  // in the tray yet.
  void Place(const Icon& icon) {
    int x = 0, y = 0;
    Window child = 0, rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, icon.window, &rootReturn, &parent, &children, &n)) return;
    if (children) XFree(children);
    if (parent == DefaultRootWindow(dpy_)) return;
    if (!XTranslateCoordinates(dpy_, icon.window, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child)) return;
    std::lock_guard<std::mutex> guard(lock_);
    placed_[IconKey{icon.view.hwnd, icon.view.id}] = RECT{x, y, x + icon.width, y + icon.height};
  }
  void Unplace(const IconKey& key) {
    std::lock_guard<std::mutex> guard(lock_);
    placed_.erase(key);
  }

  // The tray went: its icon windows go too (kept, they would land on the root as windows of their
  // own) and are made again for the next tray.
  void Undock() {
    for (auto& [key, icon] : icons_) {
      if (icon.window != 0) XDestroyWindow(dpy_, icon.window);
      icon.window = 0;
      Unplace(key);
    }
    tray_ = 0;
  }

  void Dock(Icon& icon) {
    XSetWindowAttributes attributes;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    attributes.background_pixmap = ParentRelative;  // the tray's own background behind the icon
    icon.width = icon.height = kDefaultSize;
    icon.window = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kDefaultSize, kDefaultSize, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWEventMask | CWBackPixmap, &attributes);
    const long info[2] = {0, kXembedMapped};  // version 0, to be mapped by the embedder
    XChangeProperty(dpy_, icon.window, xembedInfo_, xembedInfo_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.min_height = hints.base_width = hints.base_height = kDefaultSize;
    XSetWMNormalHints(dpy_, icon.window, &hints);
    SetName(icon);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = tray_;
    e.xclient.message_type = opcode_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = kSystemTrayRequestDock;
    e.xclient.data.l[2] = static_cast<long>(icon.window);
    XSendEvent(dpy_, tray_, False, NoEventMask, &e);
  }

  // The tip is the icon window's name, which trays show on hover.
  void SetName(const Icon& icon) {
    const std::string& tip = icon.view.tip;
    XChangeProperty(dpy_, icon.window, netWmName_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(tip.data()), static_cast<int>(tip.size()));
    XChangeProperty(dpy_, icon.window, XA_WM_NAME, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(tip.data()), static_cast<int>(tip.size()));
  }

  // The image scaled to the window's size (nearest pixel), centred; transparent pixels keep the
  // tray's background (a clip mask of the opaque ones).
  void Draw(const Icon& icon) {
    if (icon.window == 0) return;
    XClearWindow(dpy_, icon.window);
    const CursorImage& image = icon.view.image;
    if (image.width <= 0 || image.height <= 0) return;
    const int side = std::clamp(std::min(icon.width, icon.height), 1, kMaxSize);
    const int w = side, h = side;
    const int left = (icon.width - w) / 2, top = (icon.height - h) / 2;
    XImage* picture = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)),
                                   static_cast<unsigned>(DefaultDepth(dpy_, DefaultScreen(dpy_))), ZPixmap, 0,
                                   nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    if (picture == nullptr) return;
    std::vector<char> pixels(static_cast<std::size_t>(picture->bytes_per_line) * h);
    picture->data = pixels.data();
    const int maskStride = (w + 7) / 8;
    std::vector<char> mask(static_cast<std::size_t>(maskStride) * h, 0);
    const Visual* visual = DefaultVisual(dpy_, DefaultScreen(dpy_));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t k = static_cast<std::size_t>(y * image.height / h) * image.width + x * image.width / w;
        bool opaque = false;
        DWORD rgb = 0;
        if (image.monochrome) {
          opaque = k < image.andMask.size() && image.andMask[k] == 0;
          rgb = k < image.xorMask.size() && image.xorMask[k] != 0 ? 0xFFFFFF : 0;
        } else if (k < image.argb.size()) {
          opaque = (image.argb[k] >> 24) >= 128;
          rgb = image.argb[k] & 0xFFFFFF;
        }
        if (!opaque) continue;
        mask[static_cast<std::size_t>(y) * maskStride + x / 8] |= static_cast<char>(1 << (x % 8));
        XPutPixel(picture, x, y, Pixel(visual, rgb));
      }
    Pixmap clip = XCreateBitmapFromData(dpy_, icon.window, mask.data(), static_cast<unsigned>(w),
                                        static_cast<unsigned>(h));
    GC gc = XCreateGC(dpy_, icon.window, 0, nullptr);
    XSetClipMask(dpy_, gc, clip);
    XSetClipOrigin(dpy_, gc, left, top);
    XPutImage(dpy_, icon.window, gc, picture, 0, 0, left, top, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, clip);
    picture->data = nullptr;  // the vector holds the pixels
    XDestroyImage(picture);
  }

  static unsigned long Pixel(const Visual* visual, DWORD rgb) {
    auto place = [](unsigned long mask, unsigned v) -> unsigned long {
      if (mask == 0) return 0;
      int shift = 0, bits = 0;
      while (((mask >> shift) & 1) == 0) ++shift;
      while (((mask >> (shift + bits)) & 1) != 0) ++bits;
      return (static_cast<unsigned long>(v) >> (8 - std::min(bits, 8))) << shift;
    };
    return place(visual->red_mask, (rgb >> 16) & 0xFF) | place(visual->green_mask, (rgb >> 8) & 0xFF) |
           place(visual->blue_mask, rgb & 0xFF);
  }

  Icon* IconOf(Window window) {
    for (auto& [key, icon] : icons_)
      if (icon.window == window && window != 0) return &icon;
    return nullptr;
  }

  void Handle(const XEvent& event) {
    if (event.type == ClientMessage && event.xclient.window == DefaultRootWindow(dpy_) &&
        event.xclient.message_type == manager_ && static_cast<Atom>(event.xclient.data.l[1]) == trayAtom_) {
      FindTray(true);  // a tray appeared
      return;
    }
    if (event.type == DestroyNotify && tray_ != 0 && event.xdestroywindow.window == tray_) {
      Undock();
      FindTray(true);  // another may have taken over already
      return;
    }
    Icon* icon = IconOf(event.xany.window);
    if (icon == nullptr) return;
    switch (event.type) {
      case Expose:
        if (event.xexpose.count == 0) {
          Place(*icon);
          Draw(*icon);
        }
        break;
      case ConfigureNotify:
        if (event.xconfigure.width != icon->width || event.xconfigure.height != icon->height) {
          icon->width = event.xconfigure.width;
          icon->height = event.xconfigure.height;
          Draw(*icon);
        }
        Place(*icon);
        break;
      case ButtonPress:
      case ButtonRelease: {
        const bool down = event.type == ButtonPress;
        UINT message = 0;
        if (event.xbutton.button == Button1) message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
        if (event.xbutton.button == Button2) message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
        if (event.xbutton.button == Button3) message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
        if (message != 0) ClickTrayIcon(icon->view.hwnd, icon->view.id, message);
        break;
      }
      default:
        break;
    }
  }

  Display* dpy_;
  UniqueFd wakeRead_, wakeWrite_;
  Atom trayAtom_ = 0, opcode_ = 0, manager_ = 0, xembedInfo_ = 0, netWmName_ = 0, utf8_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::pair<TrayIconView, bool>> pending_;  // guarded by lock_; true: removed
  std::optional<bool> enable_;                          // guarded by lock_
  std::map<IconKey, RECT> placed_;                      // guarded by lock_: docked icons on the root
  // The thread's own.
  std::map<IconKey, Icon> icons_;
  Window tray_ = 0;
  bool enabled_ = true;  // off while the icons show as StatusNotifierItems
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TrayHost> MakeXEmbedTray(const std::string& display) {
  Display* dpy = x11::OpenDisplay(display);
  if (dpy == nullptr) return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  return std::make_unique<XEmbedTray>(dpy, fds[0], fds[1]);
}

}  // namespace win::detail
