// The presenter: one thread with its own X connection. Changes of the layer's windows arrive
// through the frame observer (a byte on a pipe wakes the thread); X events become posted window
// messages, so the presenter never waits on a window's thread.
#include "win/display/X11Presenter.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "win/core/Clock.h"
#include "win/core/UniqueFd.h"
#include "win/display/Cursor.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/Monitors.h"
#include "win/display/X11Display.h"
#include "win/display/X11Selection.h"
#include "win/gdi/Bitmap.h"
#include "win/ui/Attention.h"
#include "win/ui/KeyboardHook.h"
#include "win/ui/KeyboardState.h"
#include "win/ui/Clipboard.h"
#include "win/ui/CommonControls.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/MouseTrack.h"
#include "win/ui/ScrollBarParts.h"
#include "win/ui/ScrollBars.h"
#include "win/ui/Window.h"
#include "win/ui/WindowFrame.h"
#include "win/ui/WindowGeometry.h"

namespace win {
namespace {

constexpr long kEventMask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
                            KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
// _MOTIF_WM_HINTS, the decorations and functions a window manager gives a window.
constexpr unsigned long kMwmFunctions = 1, kMwmDecorations = 2;
constexpr unsigned long kMwmFuncResize = 2, kMwmFuncMove = 4, kMwmFuncMinimize = 8, kMwmFuncMaximize = 16,
                        kMwmFuncClose = 32;
constexpr unsigned long kMwmDecorBorder = 2, kMwmDecorResize = 4, kMwmDecorTitle = 8, kMwmDecorMenu = 16,
                        kMwmDecorMinimize = 32, kMwmDecorMaximize = 64;
constexpr long kNetWmStateRemove = 0, kNetWmStateAdd = 1;
// The styles that decide a window's decorations.
constexpr std::uint32_t kFramingStyles =
    WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CHILD | WS_POPUP;
// How long a window may take to answer a system command from the window manager's frame.
constexpr std::chrono::milliseconds kSettleTime{500};
constexpr int kMaxTitle = 512;
// Two presses this close in time (X server milliseconds) and place make a double click.
constexpr std::uint32_t kDoubleClickMs = 400;
constexpr int kDoubleClickRoom = 4;

bool HeadlessBySetting() {
  const char* value = std::getenv("HALVEK_HEADLESS");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Popups that hold pointer and keyboard while shown: a popup menu's levels and a combo box's open
// list (their classes, of the controls above this library).
bool HoldsInput(const char* className) {
  return std::strcmp(className, "#32768") == 0 || std::strcmp(className, "ComboLBox") == 0;
}

std::uint32_t Style(HWND hwnd) { return static_cast<std::uint32_t>(GetWindowLongPtr(hwnd, GWL_STYLE)); }

class Presenter {
 public:
  Presenter(Display* dpy, int wakeRead, int wakeWrite) : dpy_(dpy), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {
    wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    netSupportingCheck_ = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    netActiveWindow_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    netWmState_ = XInternAtom(dpy_, "_NET_WM_STATE", False);
    netFullScreen_ = XInternAtom(dpy_, "_NET_WM_STATE_FULLSCREEN", False);
    netAbove_ = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
    netMaxVert_ = XInternAtom(dpy_, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    netMaxHorz_ = XInternAtom(dpy_, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    wmState_ = XInternAtom(dpy_, "WM_STATE", False);
    motifHints_ = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
    netFrameExtents_ = XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False);
    XkbSetDetectableAutoRepeat(dpy_, True, nullptr);
    // A new layout (setxkbmap) arrives as Xkb's notices; the core MappingNotify may not come.
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy_, &opcode, &xkbEvent_, &error, &major, &minor)) {
      const unsigned mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(dpy_, XkbUseCoreKbd, mask, mask);
    } else {
      xkbEvent_ = -1;
    }
    keys_ = std::make_unique<x11::KeyboardMap>(x11::ReadKeyboardMap(dpy_));
    x11::PublishInputKeyboard(std::make_shared<const x11::KeyboardMap>(*keys_));
    level3Mask_ = XkbKeysymToModifiers(dpy_, XK_ISO_Level3_Shift);
    gtkShowWindowMenu_ = XInternAtom(dpy_, "_GTK_SHOW_WINDOW_MENU", False);
    scrollLed_ = XInternAtom(dpy_, "Scroll Lock", False);
    ReadToggles();
    int eventBase = 0, errorBase = 0;
    render_ = XRenderQueryExtension(dpy_, &eventBase, &errorBase) == True;
    fixes_ = XFixesQueryExtension(dpy_, &eventBase, &errorBase) == True;
    visual_ = DefaultVisual(dpy_, DefaultScreen(dpy_));
    depth_ = DefaultDepth(dpy_, DefaultScreen(dpy_));
    // Another program's copy replaces the layer's clipboard, unless a change of ours is on its way.
    selection_ = std::make_unique<x11::Selection>(dpy_, [this](ClipboardOffer offer) {
      detail::ClipboardTakenElsewhere(std::move(offer), ownedSerial_);
    });
    selection_->ReadCurrent();
    primary_ = std::make_unique<x11::Selection>(
        dpy_, [this](ClipboardOffer offer) { detail::PrimaryTakenElsewhere(std::move(offer.text), ownedPrimary_); },
        "PRIMARY");
    primary_->ReadCurrent();
    thread_ = std::thread([this] { Run(); });
  }

  ~Presenter() {
    stop_ = true;
    Wake(nullptr);
    if (thread_.joinable()) thread_.join();
    selection_.reset();
    primary_.reset();
    for (auto& [hwnd, shown] : shown_) XDestroyWindow(dpy_, shown.window);
    XCloseDisplay(dpy_);
    x11::PublishInputKeyboard(nullptr);
  }

  // After the display was lost: the loop ends by itself and its thread is joined, but nothing of
  // the X clean-up runs (every Xlib call of it could wait for good).
  void EndAfterLoss() {
    stop_ = true;
    Wake(nullptr);
    if (thread_.joinable()) thread_.join();
  }

  // From any thread, with no lock of the layer held: must not block.
  void Wake(HWND hwnd) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (hwnd) dirty_.insert(hwnd); else all_ = true;
    }
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite_.get(), &byte, 1);  // a full pipe already wakes it
  }

  // From any thread, like Wake: the window goes on top once it is shown; the bell rings.
  void Raise(HWND hwnd) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      raise_.push_back(hwnd);
    }
    Wake(hwnd);
  }
  // From any thread, like Wake: the window's urgency on or off (a flash until it is in front).
  void Flash(HWND top, bool on) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      flash_.emplace_back(top, on);
    }
    Wake(top);
  }
  void Bell() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++bells_;
    }
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite_.get(), &byte, 1);
  }

  // From a window's thread (SC_KEYMENU): the window manager's menu of top, asked for on the
  // presenter's thread.
  bool WindowMenu(HWND top) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      menus_.push_back(top);
    }
    Wake(top);
    return true;
  }
  // From any thread, like Wake: while on, the keyboard is grabbed for top whenever top has the
  // X focus, so that keys the window manager would take reach the window.
  void CaptureKeyboard(HWND top, bool on) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (on) capture_.insert(top); else capture_.erase(top);
    }
    Wake(top);
  }

  // From SetCursor, under its lock: the pointer's shape over top (only queued here).
  void SetShape(HWND top, HCURSOR cursor) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      cursors_[top] = cursor;
    }
    Wake(top);
  }

  // From the clipboard, under its lock: the text to own on the display (only queued here).
  void Own(ClipboardOffer offer, std::uint64_t serial) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      own_ = OwnRequest{std::move(offer), serial};
    }
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite_.get(), &byte, 1);
  }

  // From the PRIMARY selection, under its lock: the text to own (only queued here).
  void OwnPrimary(std::string text, std::uint64_t serial) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ownPrimary_ = std::make_pair(std::move(text), serial);
    }
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite_.get(), &byte, 1);
  }
  void NotePrimarySerial(std::uint64_t serial) {
    std::uint64_t seen = ownedPrimary_.load();
    while (seen < serial && !ownedPrimary_.compare_exchange_weak(seen, serial)) {
    }
  }

  // The clipboard's changes up to serial are on the display (or were made before it was ours).
  void NoteSerial(std::uint64_t serial) {
    std::uint64_t seen = ownedSerial_.load();
    while (seen < serial && !ownedSerial_.compare_exchange_weak(seen, serial)) {
    }
  }

  unsigned long XWindowOf(HWND hwnd) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = published_.find(hwnd);
    return it == published_.end() ? 0 : it->second;
  }

 private:
  struct OwnRequest {
    ClipboardOffer offer;
    std::uint64_t serial = 0;
  };
  struct Shown {
    Window window = 0;
    RECT placed;          // the layer's rectangle last given to X (or taken from it)
    std::string title;
    bool topmost = false;  // WS_EX_TOPMOST: kept above the others
    bool held = false;     // a popup menu or a combo box's list: no window manager, pointer and keyboard held
    bool unmanaged = false;  // override-redirect (popups, tips): no window manager
    // What the window manager was last told or was seen to do, so that only the person's own
    // changes come back to the layer as system commands.
    std::uint32_t style = 0;    // the style the decorations were given for
    RECT fullTested{};          // the place whose monitor test gave fullWanted
    bool fullWanted = false;
    bool fullScreen = false;    // _NET_WM_STATE_FULLSCREEN asked for
    bool maximized = false;     // both _NET_WM_STATE_MAXIMIZED_* asked for or seen
    bool iconified = false;     // iconified by the manager (asked for or seen)
    // Until then a change the person made through the manager waits for the window's answer to
    // its system command before the layer's state is asked for again.
    std::chrono::steady_clock::time_point settling{};
    ::Cursor cursor = None;   // defined on the window
    HICON icons[3] = {};      // the big, small and class icons _NET_WM_ICON was written from
    POINT minTrack{};         // the least size the normal hints give
  };

  void Run() {
    all_ = true;
    while (!stop_ && !DisplayLost()) {
      Sync();
      XFlush(dpy_);
      while (XPending(dpy_) > 0 && !stop_) {
        XEvent event;
        XNextEvent(dpy_, &event);
        Handle(event);
      }
      if (stop_) break;
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      // A window still settling is looked at again soon.
      const auto now = std::chrono::steady_clock::now();
      const bool settling = std::any_of(shown_.begin(), shown_.end(), [&](const auto& s) { return now < s.second.settling; });
      poll(fds, 2, settling ? 100 : 1000);
      if (fds[1].revents & POLLIN) {
        char drain[256];
        while (read(wakeRead_.get(), drain, sizeof drain) > 0) {
        }
      }
    }
  }

  // Makes the X windows follow the layer: one per visible top-level window, placed and drawn.
  void Sync() {
    std::set<HWND> dirty;
    bool all = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      dirty.swap(dirty_);
      all = std::exchange(all_, false);
    }
    std::set<HWND> redraw;
    for (HWND h : dirty) {
      HWND top = detail::TopLevelOf(h);
      if (top) redraw.insert(top);
      else all = true;  // gone: its X window must go too
    }
    std::vector<HWND> tops;
    EnumWindows([](HWND h, LPARAM list) { reinterpret_cast<std::vector<HWND>*>(list)->push_back(h); return TRUE; },
                reinterpret_cast<LPARAM>(&tops));
    // Under a window manager an iconic window keeps its X window, iconified, so the manager can
    // give it back; without one it is taken off the screen.
    bool managed = false, managedKnown = false;
    auto manager = [&] {
      if (!managedKnown) managed = ManagerRuns();
      managedKnown = true;
      return managed;
    };
    std::set<HWND> wanted;
    for (HWND h : tops) {
      if (!IsLayerWindowVisible(h)) continue;
      if (!IsIconic(h) || (shown_.count(h) != 0 && !shown_[h].unmanaged && manager())) wanted.insert(h);
    }
    for (auto it = shown_.begin(); it != shown_.end();) {
      if (wanted.count(it->first) != 0) { ++it; continue; }
      XDestroyWindow(dpy_, it->second.window);
      if (focusOnMap_ == it->second.window) focusOnMap_ = 0;
      if (grabbed_ == it->first) grabbed_ = nullptr;  // a destroyed window's grab ends with it
      if (heldGrab_ == it->first) {
        heldGrab_ = nullptr;
        grabbed_ = nullptr;  // the popup's grab replaced a captured window's: taken again below
      }
      if (focused_ == it->first) focused_ = nullptr;
      urgent_.erase(it->first);
      if (hoverTop_ == it->first) Hover(nullptr, nullptr);  // the pointer is over nothing of it now
      {
        std::lock_guard<std::mutex> guard(lock_);
        published_.erase(it->first);
      }
      it = shown_.erase(it);
    }
    bool restack = false;
    for (HWND h : wanted) {
      RECT r;
      if (!GetLayerWindowRect(h, &r) || r.right <= r.left || r.bottom <= r.top) continue;
      auto it = shown_.find(h);
      if (it == shown_.end()) {
        it = shown_.emplace(h, Create(h, r)).first;
        redraw.insert(h);
        restack = true;
      }
      // The manager's states first: a window leaving full screen or maximised is then placed.
      if (!it->second.unmanaged) Converse(h, it->second, r, manager);
      const bool topmost = (GetWindowLongPtr(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
      if (topmost != it->second.topmost) {
        it->second.topmost = topmost;
        restack = true;
      } else if (!(it->second.placed == r)) {
        XMoveResizeWindow(dpy_, it->second.window, r.left, r.top, static_cast<unsigned>(r.right - r.left),
                          static_cast<unsigned>(r.bottom - r.top));
        it->second.placed = r;
        redraw.insert(h);
      }
      char title[kMaxTitle];
      GetWindowText(h, title, kMaxTitle);
      if (it->second.title != title) {
        it->second.title = title;
        Xutf8SetWMProperties(dpy_, it->second.window, title, title, nullptr, 0, nullptr, nullptr, nullptr);
      }
      if (!it->second.unmanaged) Look(h, it->second);
      if (all || redraw.count(h) != 0) Draw(h, it->second);
    }
    ApplyCursors();
    // After the windows exist: a window restored and raised at once is raised once shown.
    std::vector<HWND> raise;
    std::vector<std::pair<HWND, bool>> flash;
    int bells = 0;
    std::optional<OwnRequest> own;
    std::optional<std::pair<std::string, std::uint64_t>> primary;
    {
      std::lock_guard<std::mutex> guard(lock_);
      raise.swap(raise_);
      flash.swap(flash_);
      bells = std::exchange(bells_, 0);
      own.swap(own_);
      primary.swap(ownPrimary_);
    }
    if (own) {
      NoteSerial(own->serial);
      selection_->Own(std::move(own->offer));
    }
    if (primary) {
      NotePrimarySerial(primary->second);
      primary_->Own(ClipboardOffer{std::move(primary->first), {}});
    }
    for (HWND h : raise) {
      auto it = shown_.find(h);
      if (it == shown_.end()) {
        // Shown after this sync looked at the windows: raised by the next one.
        RECT r;
        if (IsLayerWindowVisible(h) && !IsIconic(h) && GetLayerWindowRect(h, &r) && r.right > r.left &&
            r.bottom > r.top) {
          {
            std::lock_guard<std::mutex> guard(lock_);
            raise_.push_back(h);
          }
          Wake(h);
        }
        continue;
      }
      XRaiseWindow(dpy_, it->second.window);
      Activate(it->second.window);
    }
    // Topmost windows stay above whatever was made or raised.
    if (restack || !raise.empty())
      for (auto& [h, shown] : shown_)
        if (shown.topmost) XRaiseWindow(dpy_, shown.window);
    if (bells > 0) XBell(dpy_, 0);  // bells asked for meanwhile ring once
    for (auto [h, on] : flash) {
      if (on && h != focused_) {
        urgent_.try_emplace(h, false);
      } else if (auto it = urgent_.find(h); it != urgent_.end()) {
        if (it->second && shown_.count(h) != 0) SetUrgency(shown_[h].window, false);
        urgent_.erase(it);
      }
    }
    // A window asked for before it was shown demands attention once it is.
    for (auto& [h, applied] : urgent_) {
      auto it = shown_.find(h);
      if (!applied && it != shown_.end()) {
        SetUrgency(it->second.window, true);
        applied = true;
      }
    }
    ApplyCapture();
    ShowWindowMenus();
  }

  // The conversation with the window manager (EWMH, ICCCM): decorations and functions by style,
  // full screen for a captionless window over a whole monitor, maximised and iconified as the
  // layer has the window. Each request is made once per change of the layer.
  void Converse(HWND h, Shown& shown, const RECT& r, const std::function<bool()>& manager) {
    const std::uint32_t style = Style(h);
    const std::uint32_t framing = style & kFramingStyles;
    if (framing != (shown.style & kFramingStyles)) SetDecorations(shown.window, style);
    // The monitors are asked only when the place or the style changed.
    if (style != shown.style || !(r == shown.fullTested)) {
      shown.fullWanted = CoversAMonitor(style, r);
      shown.fullTested = r;
    }
    shown.style = style;
    const bool full = shown.fullWanted;
    const bool iconic = IsIconic(h) != FALSE;
    const bool zoomed = !full && !iconic && IsZoomed(h) != FALSE;
    if (full == shown.fullScreen && zoomed == shown.maximized && iconic == shown.iconified) {
      shown.settling = {};
      return;
    }
    if (std::chrono::steady_clock::now() < shown.settling) return;
    if (!manager()) {
      shown.fullScreen = full;
      shown.maximized = zoomed;
      shown.iconified = iconic;
      return;
    }
    if (full != shown.fullScreen) {
      shown.fullScreen = full;
      ChangeState(shown.window, full ? kNetWmStateAdd : kNetWmStateRemove, netFullScreen_, 0);
    }
    if (zoomed != shown.maximized) {
      shown.maximized = zoomed;
      ChangeState(shown.window, zoomed ? kNetWmStateAdd : kNetWmStateRemove, netMaxVert_, netMaxHorz_);
    }
    if (iconic != shown.iconified) {
      shown.iconified = iconic;
      if (iconic) XIconifyWindow(dpy_, shown.window, DefaultScreen(dpy_));
      else XMapWindow(dpy_, shown.window);
    }
  }

  // A top-level window without a caption that covers a whole monitor (programs place it a pixel or
  // two beyond, to hide its border): the platform's full screen, which a window manager gives
  // only on request (else it keeps its panels above).
  static bool CoversAMonitor(std::uint32_t style, const RECT& r) {
    if ((style & WS_CHILD) != 0 || (style & WS_CAPTION) == WS_CAPTION) return false;
    const HMONITOR monitor = MonitorFromRect(&r, MONITOR_DEFAULTTONULL);
    MONITORINFOEX info;
    if (monitor == nullptr || !GetMonitorInfo(monitor, &info)) return false;
    const RECT& m = info.rcMonitor;
    return r.left <= m.left && r.top <= m.top && r.right >= m.right && r.bottom >= m.bottom;
  }

  void SetDecorations(Window window, std::uint32_t style) {
    unsigned long decorations = 0, functions = 0;
    if ((style & WS_CAPTION) == WS_CAPTION) {
      decorations |= kMwmDecorTitle | kMwmDecorBorder;
      functions |= kMwmFuncMove;
      if ((style & WS_SYSMENU) != 0) {
        decorations |= kMwmDecorMenu;
        functions |= kMwmFuncClose;
      }
    } else if ((style & (WS_BORDER | WS_THICKFRAME)) != 0 && (style & WS_CHILD) == 0) {
      decorations |= kMwmDecorBorder;
    }
    if ((style & WS_THICKFRAME) != 0) {
      decorations |= kMwmDecorResize;
      functions |= kMwmFuncResize;
    }
    if ((style & WS_MINIMIZEBOX) != 0) {
      decorations |= kMwmDecorMinimize;
      functions |= kMwmFuncMinimize;
    }
    if ((style & WS_MAXIMIZEBOX) != 0) {
      decorations |= kMwmDecorMaximize;
      functions |= kMwmFuncMaximize;
    }
    const long hints[5] = {static_cast<long>(kMwmFunctions | kMwmDecorations), static_cast<long>(functions),
                           static_cast<long>(decorations), 0, 0};
    XChangeProperty(dpy_, window, motifHints_, motifHints_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints), 5);
  }

  // The window's call for attention: the ICCCM urgency hint and _NET_WM_STATE_DEMANDS_ATTENTION,
  // asked of the manager once it manages the window, else written for it to read at managing.
  void SetUrgency(Window window, bool on) {
    XWMHints fresh{};
    XWMHints* hints = XGetWMHints(dpy_, window);
    XWMHints* use = hints != nullptr ? hints : &fresh;
    if (on) use->flags |= XUrgencyHint; else use->flags &= ~XUrgencyHint;
    XSetWMHints(dpy_, window, use);
    if (hints) XFree(hints);
    const Atom demands = XInternAtom(dpy_, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    if (ManagerRuns() && Managed(window)) {
      ChangeState(window, on ? kNetWmStateAdd : kNetWmStateRemove, demands, None);
      return;
    }
    std::vector<Atom> states;
    for (Atom a : AtomList(window, netWmState_))
      if (a != demands) states.push_back(a);
    if (on) states.push_back(demands);
    XChangeProperty(dpy_, window, netWmState_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
  }
  // The window came to the front: its call for attention ends.
  void EndUrgency(HWND top) {
    auto it = urgent_.find(top);
    if (it == urgent_.end()) return;
    auto shown = shown_.find(top);
    if (it->second && shown != shown_.end()) SetUrgency(shown->second.window, false);
    urgent_.erase(it);
  }
  bool Managed(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool managed = XGetWindowProperty(dpy_, window, wmState_, 0, 1, False, wmState_, &type, &format, &count,
                                            &after, &data) == Success && type == wmState_ && count >= 1;
    if (data) XFree(data);
    return managed;
  }

  // Asks the window manager to add or remove states of a mapped window.
  void ChangeState(Window window, long action, Atom first, Atom second) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = netWmState_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = action;
    e.xclient.data.l[1] = static_cast<long>(first);
    e.xclient.data.l[2] = static_cast<long>(second);
    e.xclient.data.l[3] = 1;  // from an application
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  // The window manager changed a window's state: the person maximised, restored or iconified it
  // from the manager's frame or task list. The layer hears it as the system commands.
  void StateChanged(HWND top, Shown& shown) {
    const bool maximized = ManagerMaximised(shown.window);
    if (maximized != shown.maximized && !shown.fullScreen) {
      shown.maximized = maximized;
      shown.settling = std::chrono::steady_clock::now() + kSettleTime;
      PostMessage(top, WM_SYSCOMMAND, maximized ? SC_MAXIMIZE : SC_RESTORE, 0);
    }
  }
  // The manager's frame around the window: the window hears that the frames' sizes changed (its
  // layout may leave room for them).
  void FrameExtentsChanged(HWND top, Shown& shown) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    RECT widths{};
    if (XGetWindowProperty(dpy_, shown.window, netFrameExtents_, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success && type == XA_CARDINAL && format == 32 && count == 4) {
      const long* v = reinterpret_cast<long*>(data);
      // A manager's frame is a few pixels wide; anything else is not believed.
      auto width = [](long w) { return static_cast<LONG>(std::clamp(w, 0L, 200L)); };
      widths = RECT{width(v[0]), width(v[2]), width(v[1]), width(v[3])};
    }
    if (data) XFree(data);
    if (detail::SetManagerFrame(top, widths)) PostMessage(top, WM_SETTINGCHANGE, SPI_SETNONCLIENTMETRICS, 0);
  }
  bool ManagerMaximised(Window window) {
    bool maxVert = false, maxHorz = false;
    for (Atom a : AtomList(window, netWmState_)) {
      maxVert = maxVert || a == netMaxVert_;
      maxHorz = maxHorz || a == netMaxHorz_;
    }
    return maxVert && maxHorz;
  }
  void WmStateChanged(HWND top, Shown& shown) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long state = -1;
    if (XGetWindowProperty(dpy_, shown.window, wmState_, 0, 2, False, wmState_, &type, &format, &count, &after,
                           &data) == Success && type == wmState_ && format == 32 && count >= 1)
      state = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    const bool iconic = state == IconicState;
    if ((state == IconicState || state == NormalState) && iconic != shown.iconified) {
      shown.iconified = iconic;
      shown.settling = std::chrono::steady_clock::now() + kSettleTime;
      PostMessage(top, WM_SYSCOMMAND, iconic ? SC_MINIMIZE : SC_RESTORE, 0);
    }
  }
  std::vector<Atom> AtomList(Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(dpy_, window, property, 0, 32, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success && type == XA_ATOM && format == 32)
      for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<Atom>(reinterpret_cast<long*>(data)[i]));
    if (data) XFree(data);
    return out;
  }

  void ApplyCapture() {
    if (heldGrab_ != nullptr) return;  // an open popup holds the keyboard
    bool wanted = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      wanted = focused_ && capture_.count(focused_) != 0;
    }
    HWND want = wanted ? focused_ : nullptr;
    if (grabbed_ == want) return;
    if (grabbed_) {
      XUngrabKeyboard(dpy_, CurrentTime);
      grabbed_ = nullptr;
    }
    auto it = want ? shown_.find(want) : shown_.end();
    if (it != shown_.end() &&
        XGrabKeyboard(dpy_, it->second.window, True, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess)
      grabbed_ = want;
    XFlush(dpy_);
  }

  // The lock keys' toggles of the display, for the keyboard state; Scroll Lock only as its light,
  // which the presenter itself switches (X gives the key no lock of its own).
  void ReadToggles() {
    XkbStateRec state;
    if (XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success) {
      detail::SetInputToggle(VK_CAPITAL, (state.locked_mods & LockMask) != 0);
      const unsigned num = XkbKeysymToModifiers(dpy_, XK_Num_Lock);
      detail::SetInputToggle(VK_NUMLOCK, num && (state.locked_mods & num) != 0);
    }
    Bool on = False;
    if (XkbGetNamedIndicator(dpy_, scrollLed_, nullptr, &on, nullptr, nullptr)) detail::SetInputToggle(VK_SCROLL, on);
  }

  // The window manager's check window, when one runs (EWMH).
  // The manager shows a window's menu when asked with _GTK_SHOW_WINDOW_MENU (it says so in
  // _NET_SUPPORTED); otherwise the window opens the layer's own system menu.
  void ShowWindowMenus() {
    std::vector<HWND> menus;
    {
      std::lock_guard<std::mutex> guard(lock_);
      menus.swap(menus_);
    }
    for (HWND top : menus) {
      auto it = shown_.find(top);
      if (it != shown_.end() && ManagerRuns() && RootSupports(gtkShowWindowMenu_)) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(dpy_, it->second.window, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = it->second.window;
        e.xclient.message_type = gtkShowWindowMenu_;
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;  // the core pointer's device
        e.xclient.data.l[1] = x;
        e.xclient.data.l[2] = y;
        XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(dpy_);
      } else {
        PostMessage(top, WM_SYSCOMMAND, SC_KEYMENU, detail::kOwnWindowMenu);
      }
    }
  }
  bool RootSupports(Atom feature) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_SUPPORTED", False), 0, 4096, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        type == XA_ATOM && format == 32 && data != nullptr) {
      const auto* atoms = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count && !found; ++i) found = static_cast<Atom>(atoms[i]) == feature;
    }
    if (data) XFree(data);
    return found;
  }

  bool ManagerRuns() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), netSupportingCheck_, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &after, &data) == Success &&
                       type == XA_WINDOW && count == 1;
    if (data) XFree(data);
    return found;
  }

  // The foreground: the window manager is asked to activate the window; without one the X focus
  // goes to it directly.
  void Activate(Window window) {
    if (ManagerRuns()) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = window;
      e.xclient.message_type = netActiveWindow_;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 1;  // from an application
      e.xclient.data.l[1] = static_cast<long>(userTime_);
      XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      return;
    }
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, window, &a) && a.map_state == IsViewable)
      XSetInputFocus(dpy_, window, RevertToPointerRoot, CurrentTime);
    else
      focusOnMap_ = window;  // made in this same sync: it takes the focus once mapped
  }

  // A disabled owner (of a modal dialog or box) that the window manager activates hands the
  // activation to its newest shown owned window, as the platform does.
  void ActivateOwnedPopup(HWND owner) {
    std::vector<HWND> tops;
    EnumWindows([](HWND h, LPARAM list) { reinterpret_cast<std::vector<HWND>*>(list)->push_back(h); return TRUE; },
                reinterpret_cast<LPARAM>(&tops));
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
      auto shown = shown_.find(*it);
      if (shown != shown_.end() && GetWindow(*it, GW_OWNER) == owner && (Style(*it) & WS_DISABLED) == 0) {
        XRaiseWindow(dpy_, shown->second.window);
        Activate(shown->second.window);
        return;
      }
    }
  }

  Shown Create(HWND hwnd, const RECT& r) {
    char className[32] = {};
    GetClassName(hwnd, className, sizeof className);
    // Popup menus and tooltips are placed by the layer itself, without the window manager.
    const bool tip = std::strcmp(className, TOOLTIPS_CLASS) == 0;
    XSetWindowAttributes attributes;
    attributes.event_mask = kEventMask;
    attributes.background_pixel = BlackPixel(dpy_, DefaultScreen(dpy_));
    Shown shown;
    shown.held = HoldsInput(className);
    attributes.override_redirect = shown.held || tip ? True : False;
    shown.unmanaged = attributes.override_redirect == True;
    shown.window = XCreateWindow(dpy_, DefaultRootWindow(dpy_), r.left, r.top, static_cast<unsigned>(r.right - r.left),
                                 static_cast<unsigned>(r.bottom - r.top), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWEventMask | CWBackPixel | CWOverrideRedirect, &attributes);
    shown.placed = r;
    XSizeHints hints{};
    // Static gravity: the place is the client area's, the window manager's frame goes around it.
    hints.flags = USPosition | USSize | PWinGravity;
    hints.win_gravity = StaticGravity;
    hints.x = r.left;
    hints.y = r.top;
    hints.width = r.right - r.left;
    hints.height = r.bottom - r.top;
    // A dialog frame (a box) has the one size it is made with.
    const bool dialogFrame = (GetWindowLongPtr(hwnd, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME) != 0;
    if (dialogFrame && !shown.unmanaged) {
      hints.flags |= PMinSize | PMaxSize;
      hints.min_width = hints.max_width = hints.width;
      hints.min_height = hints.max_height = hints.height;
    }
    detail::WindowLook look;
    if (!dialogFrame && !shown.unmanaged && detail::LookOf(hwnd, look) &&
        (look.minTrack.x > 0 || look.minTrack.y > 0)) {
      hints.flags |= PMinSize;
      hints.min_width = look.minTrack.x;
      hints.min_height = look.minTrack.y;
      shown.minTrack = look.minTrack;
    }
    XSetWMNormalHints(dpy_, shown.window, &hints);
    XSetWMProtocols(dpy_, shown.window, &wmDelete_, 1);
    // Made in answer to the person's last key or click: the window manager may give it the focus.
    if (userTime_ != CurrentTime) {
      const long time = static_cast<long>(userTime_);
      XChangeProperty(dpy_, shown.window, XInternAtom(dpy_, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&time), 1);
    }
    // An owned window (a dialog, a box) stays with its owner's window; topmost ones stay above.
    HWND owner = GetWindow(hwnd, GW_OWNER);
    auto ownerShown = owner != nullptr ? shown_.find(owner) : shown_.end();
    if (ownerShown != shown_.end()) XSetTransientForHint(dpy_, shown.window, ownerShown->second.window);
    if (ownerShown != shown_.end() || dialogFrame) {
      Atom dialog = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
      XChangeProperty(dpy_, shown.window, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&dialog), 1);
    }
    if (tip) {
      Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
      XChangeProperty(dpy_, shown.window, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
    }
    // The states it starts in, read by the window manager when it maps the window.
    std::vector<Atom> states;
    if ((GetWindowLongPtr(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0) states.push_back(netAbove_);
    if (!shown.unmanaged) {
      shown.style = Style(hwnd);
      SetDecorations(shown.window, shown.style);
      shown.fullScreen = shown.fullWanted = CoversAMonitor(shown.style, r);
      shown.fullTested = r;
      shown.maximized = !shown.fullScreen && IsZoomed(hwnd) != FALSE;
      if (shown.fullScreen) states.push_back(netFullScreen_);
      if (shown.maximized) {
        states.push_back(netMaxVert_);
        states.push_back(netMaxHorz_);
      }
    }
    if (!states.empty())
      XChangeProperty(dpy_, shown.window, netWmState_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    // Tells the served side which windows on the display are this program's own.
    const long pid = static_cast<long>(getpid());
    XChangeProperty(dpy_, shown.window, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(dpy_, shown.window);
    // The first level of a popup menu (or a combo box's list) holds the pointer and the keyboard:
    // every press and key comes to it, also those outside it (which close it).
    if (shown.held && heldGrab_ == nullptr) {
      XGrabPointer(dpy_, shown.window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                   GrabModeAsync, None, None, CurrentTime);
      XGrabKeyboard(dpy_, shown.window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      heldGrab_ = hwnd;
    }
    std::lock_guard<std::mutex> guard(lock_);
    published_[hwnd] = shown.window;
    return shown;
  }

  // The window's icons as _NET_WM_ICON and its least size as the normal hints' minimum, when the
  // layer's changed.
  void Look(HWND h, Shown& shown) {
    detail::WindowLook look;
    if (!detail::LookOf(h, look)) return;
    const bool dialogFrame = (GetWindowLongPtr(h, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME) != 0;
    if (!dialogFrame && !(look.minTrack == shown.minTrack)) {
      shown.minTrack = look.minTrack;
      XSizeHints hints{};
      long supplied = 0;
      XGetWMNormalHints(dpy_, shown.window, &hints, &supplied);
      hints.flags &= ~PMinSize;
      if (look.minTrack.x > 0 || look.minTrack.y > 0) {
        hints.flags |= PMinSize;
        hints.min_width = look.minTrack.x;
        hints.min_height = look.minTrack.y;
      }
      XSetWMNormalHints(dpy_, shown.window, &hints);
    }
    const HICON icons[3] = {look.big, look.small, look.cls};
    if (std::equal(std::begin(icons), std::end(icons), std::begin(shown.icons))) return;
    std::copy(std::begin(icons), std::end(icons), std::begin(shown.icons));
    // Every distinct image, each as width, height and its rows of non-premultiplied ARGB.
    std::vector<long> data;
    std::vector<HICON> seen;
    for (HICON icon : icons) {
      CursorImage image;
      if (icon == nullptr || std::find(seen.begin(), seen.end(), icon) != seen.end() || !GetCursorImage(icon, image))
        continue;
      seen.push_back(icon);
      data.push_back(image.width);
      data.push_back(image.height);
      for (DWORD p : ImageArgb(image)) data.push_back(static_cast<long>(p));
    }
    const Atom netWmIcon = XInternAtom(dpy_, "_NET_WM_ICON", False);
    if (data.empty())
      XDeleteProperty(dpy_, shown.window, netWmIcon);
    else
      XChangeProperty(dpy_, shown.window, netWmIcon, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  }

  // A cursor's or icon's pixels as ARGB (alpha not premultiplied); a monochrome image's inverting
  // pixels become black.
  static std::vector<DWORD> ImageArgb(const CursorImage& image) {
    if (!image.monochrome) return image.argb;
    std::vector<DWORD> out(image.andMask.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const bool transparent = image.andMask[i] != 0 && image.xorMask[i] == 0;
      out[i] = transparent ? 0 : image.andMask[i] == 0 && image.xorMask[i] != 0 ? 0xFFFFFFFFu : 0xFF000000u;
    }
    return out;
  }

  // The shapes SetCursor asked for, on the top-level windows under the pointer; a held button's
  // grab shows it too, as a captured window's cursor stays over other windows.
  void ApplyCursors() {
    std::map<HWND, HCURSOR> cursors;
    {
      std::lock_guard<std::mutex> guard(lock_);
      cursors.swap(cursors_);
    }
    for (const auto& [h, c] : cursors) {
      auto it = shown_.find(h);
      if (it == shown_.end()) continue;
      const ::Cursor x = XCursorOf(c);
      if (x == it->second.cursor) continue;
      it->second.cursor = x;
      XDefineCursor(dpy_, it->second.window, x);
      if (captured_ != nullptr && TopLevel(captured_) == h)
        XChangeActivePointerGrab(dpy_, ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask, x,
                                 CurrentTime);
    }
  }
  static HWND TopLevel(HWND h) { return detail::TopLevelOf(h); }

  // The X cursor of a layer cursor, made once per handle and image: the display's own shapes for
  // the system cursors, an ARGB cursor for any other; a blank one for null.
  ::Cursor XCursorOf(HCURSOR c) {
    if (c == nullptr) {
      if (blank_ == None) {
        const char zero = 0;
        Pixmap p = XCreateBitmapFromData(dpy_, DefaultRootWindow(dpy_), &zero, 1, 1);
        XColor black{};
        blank_ = XCreatePixmapCursor(dpy_, p, p, &black, &black, 0, 0);
        XFreePixmap(dpy_, p);
      }
      return blank_;
    }
    if (const UINT id = SystemCursorId(c)) {
      auto it = xcursors_.find(c);
      if (it != xcursors_.end()) return it->second.cursor;
      const SystemShape shape = SystemShapeOf(id);
      const ::Cursor x = XCreateFontCursor(dpy_, shape.glyph);
      if (x != None && fixes_) XFixesSetCursorName(dpy_, x, shape.name);
      xcursors_[c] = XCursorEntry{x, 0};
      return x;
    }
    CursorImage image;
    if (!GetCursorImage(c, image)) return None;
    std::vector<DWORD> argb = ImageArgb(image);
    std::uint64_t hash = 1469598103934665603ull ^ static_cast<std::uint64_t>(image.width) << 32 ^
                         static_cast<std::uint64_t>(image.height) << 16 ^ static_cast<std::uint64_t>(image.hotSpot.x) << 8 ^
                         static_cast<std::uint64_t>(image.hotSpot.y);
    for (DWORD p : argb) hash = (hash ^ p) * 1099511628211ull;
    auto it = xcursors_.find(c);
    if (it != xcursors_.end() && it->second.hash == hash) return it->second.cursor;
    if (it != xcursors_.end()) {  // a handle used again for another image
      for (auto& [h, shown] : shown_)
        if (shown.cursor == it->second.cursor) shown.cursor = None;
      XFreeCursor(dpy_, it->second.cursor);
      xcursors_.erase(it);
    }
    const ::Cursor x = ArgbCursor(image, argb);
    xcursors_[c] = XCursorEntry{x, hash};
    return x;
  }

  ::Cursor ArgbCursor(const CursorImage& image, std::vector<DWORD>& argb) {
    if (!render_) return XCreateFontCursor(dpy_, XC_left_ptr);
    XRenderPictFormat* format = XRenderFindStandardFormat(dpy_, PictStandardARGB32);
    if (format == nullptr) return XCreateFontCursor(dpy_, XC_left_ptr);
    for (DWORD& p : argb) {  // Render's pixels are premultiplied
      const DWORD a = p >> 24;
      auto mul = [a](DWORD v) { return (v * a + 127) / 255; };
      p = (a << 24) | (mul((p >> 16) & 0xFF) << 16) | (mul((p >> 8) & 0xFF) << 8) | mul(p & 0xFF);
    }
    const unsigned w = static_cast<unsigned>(image.width), h = static_cast<unsigned>(image.height);
    Pixmap pixmap = XCreatePixmap(dpy_, DefaultRootWindow(dpy_), w, h, 32);
    XImage* picture = XCreateImage(dpy_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(argb.data()), w, h, 32,
                                   static_cast<int>(w * 4));
    ::Cursor x = None;
    if (picture != nullptr) {
      picture->byte_order = LSBFirst;
      GC gc = XCreateGC(dpy_, pixmap, 0, nullptr);
      XPutImage(dpy_, pixmap, gc, picture, 0, 0, 0, 0, w, h);
      XFreeGC(dpy_, gc);
      picture->data = nullptr;  // the pixels are argb's
      XDestroyImage(picture);
      Picture source = XRenderCreatePicture(dpy_, pixmap, format, 0, nullptr);
      x = XRenderCreateCursor(dpy_, source, static_cast<unsigned>(image.hotSpot.x), static_cast<unsigned>(image.hotSpot.y));
      XRenderFreePicture(dpy_, source);
    }
    XFreePixmap(dpy_, pixmap);
    return x;
  }

  struct SystemShape {
    unsigned glyph;
    const char* name;
  };
  // The cursor font's glyph (and its name) for an IDC_ number.
  static SystemShape SystemShapeOf(UINT id) {
    switch (id) {
      case 32513: return {XC_xterm, "xterm"};
      case 32514: return {XC_watch, "watch"};
      case 32515: return {XC_crosshair, "crosshair"};
      case 32642: return {XC_bottom_right_corner, "bottom_right_corner"};
      case 32643: return {XC_bottom_left_corner, "bottom_left_corner"};
      case 32644: return {XC_sb_h_double_arrow, "sb_h_double_arrow"};
      case 32645: return {XC_sb_v_double_arrow, "sb_v_double_arrow"};
      case 32646: return {XC_fleur, "fleur"};
      case 32648: return {XC_X_cursor, "X_cursor"};
      case 32649: return {XC_hand2, "hand2"};
      case 32650: return {XC_watch, "watch"};
      default: return {XC_left_ptr, "left_ptr"};
    }
  }

  void Draw(HWND hwnd, const Shown& shown) {
    std::vector<RECT> shape;
    std::shared_ptr<Bitmap> picture = detail::ComposeWindow(hwnd, &shape);
    if (!picture) return;
    const int width = picture->Width(), height = picture->Height();
    XImage* image = nullptr;
    std::vector<char> converted;
    if (depth_ >= 24 && visual_->red_mask == 0xFF0000 && visual_->green_mask == 0xFF00 && visual_->blue_mask == 0xFF) {
      image = XCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                           reinterpret_cast<char*>(picture->Bits()), static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 32, static_cast<int>(picture->Stride()));
      if (image) image->byte_order = LSBFirst;  // our pixels are little-endian; Xlib swaps when needed
    } else {
      // Other visuals get each pixel through its masks.
      converted.resize(static_cast<std::size_t>(width) * height * 4);
      image = XCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, converted.data(),
                           static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
      if (image) {
        auto place = [](unsigned long mask, BYTE v) -> unsigned long {
          if (mask == 0) return 0;
          int shift = 0, bits = 0;
          while (((mask >> shift) & 1) == 0) ++shift;
          while (((mask >> (shift + bits)) & 1) != 0) ++bits;
          return (static_cast<unsigned long>(v) >> (8 - std::min(bits, 8))) << shift;
        };
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            const COLORREF c = picture->GetPixel(x, y);
            XPutPixel(image, x, y, place(visual_->red_mask, GetRValue(c)) | place(visual_->green_mask, GetGValue(c)) |
                                       place(visual_->blue_mask, GetBValue(c)));
          }
      }
    }
    if (!image) return;
    GC gc = XCreateGC(dpy_, shown.window, 0, nullptr);
    XPutImage(dpy_, shown.window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(dpy_, gc);
    image->data = nullptr;  // the pixels belong to the picture
    XDestroyImage(image);
    if (!shape.empty()) {
      std::vector<XRectangle> boxes;
      for (const RECT& b : shape)
        boxes.push_back(XRectangle{static_cast<short>(b.left), static_cast<short>(b.top),
                                   static_cast<unsigned short>(b.right - b.left),
                                   static_cast<unsigned short>(b.bottom - b.top)});
      XShapeCombineRectangles(dpy_, shown.window, ShapeBounding, 0, 0, boxes.data(), static_cast<int>(boxes.size()),
                              ShapeSet, Unsorted);
    }
  }

  // The window under the pointer, for the windows that wait for it to leave them.
  void Hover(HWND top, HWND target) {
    hoverTop_ = top;
    detail::NotePointerOver(target);
  }

  HWND Owner(Window window) {
    for (auto& [hwnd, shown] : shown_)
      if (shown.window == window) return hwnd;
    return nullptr;
  }

  static WPARAM ButtonMask(unsigned button) {
    return button == 1 ? MK_LBUTTON : button == 2 ? MK_MBUTTON : button == 3 ? MK_RBUTTON : 0;
  }

  static WPARAM Keys(unsigned state) {
    WPARAM flags = 0;
    if (state & Button1Mask) flags |= MK_LBUTTON;
    if (state & Button2Mask) flags |= MK_MBUTTON;
    if (state & Button3Mask) flags |= MK_RBUTTON;
    if (state & ShiftMask) flags |= MK_SHIFT;
    if (state & ControlMask) flags |= MK_CONTROL;
    return flags;
  }

  // The window under a client point of top, and the point in its client coordinates; the window
  // that took the press keeps the pointer until every button is up.
  HWND MouseTarget(HWND top, int x, int y, POINT& at) {
    HWND target = captured_ && IsWindow(captured_) ? captured_ : ChildWindowFromPointDeep(top, POINT{x, y});
    if (!target) return nullptr;
    POINT origin{0, 0}, topOrigin{0, 0};
    ClientToScreen(target, &origin);
    ClientToScreen(top, &topOrigin);
    at = POINT{x - (origin.x - topOrigin.x), y - (origin.y - topOrigin.y)};
    // Disabled windows (and the owners of modal dialogs) take no mouse input.
    for (HWND w = target; w; w = (Style(w) & WS_CHILD) ? GetParent(w) : nullptr)
      if (Style(w) & WS_DISABLED) return nullptr;
    return target;
  }

  // A press that makes a double click with the one before: the same button on the same window,
  // soon and near enough, where the window's class takes double clicks. A third press starts anew.
  bool SecondPress(HWND target, const XButtonEvent& e) {
    const bool twice = target == press_.hwnd && e.button == press_.button &&
                       static_cast<std::uint32_t>(e.time - press_.time) <= kDoubleClickMs &&
                       std::abs(e.x_root - press_.x) <= kDoubleClickRoom &&
                       std::abs(e.y_root - press_.y) <= kDoubleClickRoom &&
                       (GetClassLongPtr(target, GCL_STYLE) & CS_DBLCLKS) != 0;
    press_ = twice ? Press{} : Press{target, e.button, e.time, e.x_root, e.y_root};
    return twice;
  }

  void Button(HWND top, const XButtonEvent& e, bool down) {
    POINT at;
    if (e.button == 4 || e.button == 5 || e.button == 6 || e.button == 7) {
      if (!down) return;
      HWND target = detail::KeyboardTarget(top);  // the wheel goes where the keyboard goes
      const int delta = (e.button == 4 || e.button == 7) ? WHEEL_DELTA : -WHEEL_DELTA;
      const WPARAM wParam = Keys(e.state) | static_cast<WPARAM>(static_cast<WORD>(delta)) << 16;
      PostMessage(target, e.button <= 5 ? WM_MOUSEWHEEL : WM_MOUSEHWHEEL, wParam, MAKELPARAM(e.x_root, e.y_root));
      return;
    }
    if (shown_[top].held) {
      // The popup's own scroll bar (a combo box's list) scrolls it; every other press comes to it
      // in its own coordinates, inside or out. A press that opened it ends here: it holds no
      // window any more once every button is up.
      if (!down && (Keys(e.state) & (MK_LBUTTON | MK_MBUTTON | MK_RBUTTON) & ~ButtonMask(e.button)) == 0)
        captured_ = nullptr;
      if (e.button == 1 && ScrollBarButton(top, e, down)) return;
      static constexpr UINT kHeldDown[] = {0, WM_LBUTTONDOWN, WM_MBUTTONDOWN, WM_RBUTTONDOWN};
      static constexpr UINT kHeldUp[] = {0, WM_LBUTTONUP, WM_MBUTTONUP, WM_RBUTTONUP};
      if (e.button >= 1 && e.button <= 3)
        PostMessage(top, down ? kHeldDown[e.button] : kHeldUp[e.button], Keys(e.state), MAKELPARAM(e.x, e.y));
      return;
    }
    if (e.button == 1 && ScrollBarButton(top, e, down)) return;
    static constexpr UINT kDown[] = {0, WM_LBUTTONDOWN, WM_MBUTTONDOWN, WM_RBUTTONDOWN};
    static constexpr UINT kTwice[] = {0, WM_LBUTTONDBLCLK, WM_MBUTTONDBLCLK, WM_RBUTTONDBLCLK};
    static constexpr UINT kUp[] = {0, WM_LBUTTONUP, WM_MBUTTONUP, WM_RBUTTONUP};
    static constexpr WPARAM kMask[] = {0, MK_LBUTTON, MK_MBUTTON, MK_RBUTTON};
    if (e.button < 1 || e.button > 3) return;
    HWND target = MouseTarget(top, e.x, e.y, at);
    WPARAM flags = Keys(e.state);
    flags = down ? (flags | kMask[e.button]) : (flags & ~kMask[e.button]);
    UINT message = down ? kDown[e.button] : kUp[e.button];
    if (down && target && SecondPress(target, e)) message = kTwice[e.button];
    if (target) PostMessage(target, message, flags, MAKELPARAM(at.x, at.y));
    if (down && !captured_) captured_ = target;
    if (!down && (flags & (MK_LBUTTON | MK_MBUTTON | MK_RBUTTON)) == 0) captured_ = nullptr;
  }

  // One key of the keyboard: through the low-level hooks, then as a key message to target. False
  // when a hook swallowed it.
  bool KeyMessage(HWND target, BYTE vk, unsigned scan, bool extended, bool alt, bool down, bool repeat,
                  DWORD keysym = 0) {
    KBDLLHOOKSTRUCT raw;
    raw.vkCode = vk;
    raw.scanCode = scan;
    raw.flags = (extended ? LLKHF_EXTENDED : 0) | (alt ? LLKHF_ALTDOWN : 0);
    raw.time = GetTickCount();
    if (detail::RawKeyInput(raw, down, repeat)) return false;
    if (vk == VK_SCROLL && down && !repeat)
      XkbSetNamedIndicator(dpy_, scrollLed_, True, detail::InputToggled(VK_SCROLL) ? True : False, False, nullptr);
    // The generic virtual key, as key messages carry it.
    BYTE generic = vk;
    if (vk == VK_LSHIFT || vk == VK_RSHIFT) generic = VK_SHIFT;
    if (vk == VK_LCONTROL || vk == VK_RCONTROL) generic = VK_CONTROL;
    if (vk == VK_LMENU || vk == VK_RMENU) generic = VK_MENU;
    std::uint32_t lParam = 1 | ((scan & 0xFF) << 16);
    if (extended) lParam |= 1u << 24;
    if (alt) lParam |= 1u << 29;
    if (repeat || !down) lParam |= 1u << 30;
    if (!down) lParam |= 1u << 31;
    const UINT message = alt ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
    if (generic) detail::PostKeyMessage(target, message, generic, static_cast<LPARAM>(lParam), keysym);
    lastKeyFlags_ = lParam;
    return true;
  }

  // The left button on a window's own scroll bar: scroll-bar messages to the window instead of mouse
  // messages; a press on the thumb drags it until the release.
  static WPARAM BarParam(int code, int position) {
    return static_cast<WPARAM>(code) | static_cast<WPARAM>(static_cast<WORD>(position)) << 16;
  }
  bool ScrollBarButton(HWND top, const XButtonEvent& e, bool down) {
    if (down) {
      int bar = 0, code = 0, position = 0;
      HWND owner = captured_ ? nullptr : BarOwner(top, POINT{e.x, e.y}, bar, code, position);
      if (owner == nullptr) return false;
      press_ = Press{};  // a press on a bar is no half of a double click
      bar_ = BarPress{owner, bar, code, position, bar == SB_VERT ? e.y : e.x, position};
      const UINT message = bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
      if (code >= 0 && code != SB_THUMBTRACK) {
        PostMessage(owner, message, BarParam(code, 0), 0);
        PostMessage(owner, message, BarParam(SB_ENDSCROLL, 0), 0);
      }
      return true;
    }
    if (bar_.hwnd == nullptr) return false;
    if (bar_.code == SB_THUMBTRACK && IsWindow(bar_.hwnd)) {
      const UINT message = bar_.bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
      PostMessage(bar_.hwnd, message, BarParam(SB_THUMBPOSITION, bar_.last), 0);
      PostMessage(bar_.hwnd, message, BarParam(SB_ENDSCROLL, 0), 0);
    }
    bar_ = BarPress{};
    return true;
  }
  // The window whose own scroll bar is under a client point of top: top's (drawn over its
  // children), else the innermost child's from the one under the point outwards; the bars of a
  // disabled child, or of one inside a disabled child, take no press.
  HWND BarOwner(HWND top, POINT p, int& bar, int& code, int& position) {
    if (detail::PressScrollBar(top, p, bar, code, position)) return top;
    RECT topRect;
    HWND under = ChildWindowFromPointDeep(top, p);
    if (under == nullptr || under == top || !GetLayerWindowRect(top, &topRect)) return nullptr;
    for (HWND w = under; w != nullptr && w != top; w = GetParent(w))
      if ((Style(w) & WS_DISABLED) != 0) return nullptr;
    for (HWND w = under; w != nullptr && w != top; w = GetParent(w)) {
      RECT r;
      if (!GetLayerWindowRect(w, &r)) return nullptr;
      if (detail::PressScrollBar(w, POINT{p.x - (r.left - topRect.left), p.y - (r.top - topRect.top)}, bar, code,
                                 position))
        return w;
    }
    return nullptr;
  }
  // Pointer motion while the left button holds a bar: the dragged thumb's positions.
  bool ScrollBarMotion(const XMotionEvent& e) {
    if (bar_.hwnd == nullptr) return false;
    if (bar_.code != SB_THUMBTRACK) return true;
    const int pixels = (bar_.bar == SB_VERT ? e.y : e.x) - bar_.pressedAt;
    const int position = detail::DragScrollThumb(bar_.hwnd, bar_.bar, bar_.start, pixels);
    if (position != bar_.last) {
      bar_.last = position;
      PostMessage(bar_.hwnd, bar_.bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL, BarParam(SB_THUMBTRACK, position), 0);
    }
    return true;
  }

  void Key(HWND top, XKeyEvent& e, bool down) {
    BYTE vk = x11::VirtualKeyOf(*keys_, static_cast<int>(e.keycode));
    HWND target = detail::KeyboardTarget(top);
    if (!target) return;
    // The keysym as X resolves it for this event (the layout's level, AltGr, the locks, a spare
    // keycode another program bound for the moment); keys without a virtual key of their own
    // come as VK_PACKET, as typed characters do on the platform.
    char text[16] = {};
    KeySym sym = NoSymbol;
    const int n = XLookupString(&e, text, sizeof text - 1, &sym, nullptr);
    DWORD keysym = sym != NoSymbol && sym <= 0x1FFFFFFF ? static_cast<DWORD>(sym) : 0;
    if (keysym != 0 && level3Mask_ != 0 && (e.state & level3Mask_) != 0) keysym |= kKeysymLevel3;
    if (vk == 0 && keysym != 0) vk = kVkPacket;
    // A release is the key its press was, whatever the map says by now (a spare keycode's
    // binding may be gone already).
    if (e.keycode < 256) {
      if (down) {
        pressedKeys_[e.keycode] = PressedKey{vk, keysym};
      } else if (pressedKeys_[e.keycode].vk != 0) {
        vk = pressedKeys_[e.keycode].vk;
        keysym = pressedKeys_[e.keycode].keysym;
        pressedKeys_[e.keycode] = PressedKey{};
      }
    }
    const bool alt = (e.state & Mod1Mask) != 0 || vk == VK_LMENU || vk == VK_RMENU;
    const bool wasDown = down_.count(e.keycode) != 0;
    if (down) down_.insert(e.keycode); else down_.erase(e.keycode);
    const bool repeat = wasDown && down;
    static constexpr int kExtended[] = {104, 105, 106, 108, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 133, 134, 135};
    const bool extended = std::find(std::begin(kExtended), std::end(kExtended), static_cast<int>(e.keycode)) != std::end(kExtended);
    const unsigned scan = e.keycode > 8 ? e.keycode - 8 : 0;
    // The platform's AltGr is a left Control struck with the right Alt, so key handlers see both.
    if (keys_->syms[e.keycode][0] == XK_ISO_Level3_Shift && !repeat)
      KeyMessage(target, VK_LCONTROL, 0x1D, false, false, down, false);
    if (!KeyMessage(target, vk, scan, extended, alt, down, repeat, keysym) || !down) return;
    const std::uint32_t lParam = lastKeyFlags_;
    unsigned code = 0;
    if (sym >= 0x1000100 && sym <= 0x110FFFF) code = static_cast<unsigned>(sym - 0x1000000);  // Unicode keysyms
    else if (n > 0) code = static_cast<unsigned char>(text[0]);  // Latin-1 and control characters
    if (code) PostMessage(target, alt ? WM_SYSCHAR : WM_CHAR, code, static_cast<LPARAM>(lParam));
  }

  void RereadKeyboard() {
    *keys_ = x11::ReadKeyboardMap(dpy_);
    level3Mask_ = XkbKeysymToModifiers(dpy_, XK_ISO_Level3_Shift);
    x11::PublishInputKeyboard(std::make_shared<const x11::KeyboardMap>(*keys_));
  }

  void Handle(XEvent& event) {
    if (event.type == MappingNotify) {  // not for one window
      XRefreshKeyboardMapping(&event.xmapping);
      RereadKeyboard();
      return;
    }
    if (xkbEvent_ >= 0 && event.type == xkbEvent_) {
      // Xlib's own copy too, which XLookupString reads.
      if (reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbMapNotify)
        XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&event));
      RereadKeyboard();
      return;
    }
    if (selection_->Handle(event) || primary_->Handle(event)) return;
    HWND top = Owner(event.xany.window);
    if (!top) return;
    switch (event.type) {
      case Expose:
        if (event.xexpose.count == 0) Draw(top, shown_[top]);
        break;
      case ConfigureNotify: {
        // The manager may have reparented the window: ask X for its place on the root.
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, event.xconfigure.window, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        const RECT r{x, y, x + event.xconfigure.width, y + event.xconfigure.height};
        Shown& shown = shown_[top];
        // The manager's maximised place becomes the window's only once the window took the maximise
        // (zoomed); before it answered, or when it answered otherwise (the viewer's full screen), the
        // layer keeps the place the window had, which it gives back on leaving.
        if (!shown.unmanaged && IsZoomed(top) == FALSE && ManagerMaximised(shown.window)) {
          StateChanged(top, shown);
          break;
        }
        // A place the layer gave since is newer than the display's: it goes to X with the next sync.
        RECT layer;
        if (GetLayerWindowRect(top, &layer) && !(layer == shown.placed)) break;
        if (!(shown.placed == r)) {
          shown.placed = r;
          // Under a manager, outside its own states, a new size is the person's drag.
          const bool dragged = !shown.unmanaged && !shown.maximized && !shown.fullScreen && !shown.iconified &&
                               std::chrono::steady_clock::now() >= shown.settling;
          detail::PlaceFromDisplay(top, r, dragged);
        }
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        userTime_ = event.xbutton.time;
        Button(top, event.xbutton, event.type == ButtonPress);
        break;
      case MotionNotify: {
        // Only the moves queued right after this one merge into it: a move must not pass a button.
        for (XEvent next; XPending(dpy_) > 0;) {
          XPeekEvent(dpy_, &next);
          if (next.type != MotionNotify || next.xmotion.window != event.xmotion.window) break;
          XNextEvent(dpy_, &event);
        }
        if (shown_[top].held) {
          Hover(top, top);
          if (ScrollBarMotion(event.xmotion)) break;
          PostMessage(top, WM_MOUSEMOVE, Keys(event.xmotion.state), MAKELPARAM(event.xmotion.x, event.xmotion.y));
          break;
        }
        if (ScrollBarMotion(event.xmotion)) break;
        POINT at;
        HWND target = MouseTarget(top, event.xmotion.x, event.xmotion.y, at);
        Hover(top, target);
        if (target) PostMessage(target, WM_MOUSEMOVE, Keys(event.xmotion.state), MAKELPARAM(at.x, at.y));
        break;
      }
      case LeaveNotify:
        // Our X windows have no X children: leaving one means the pointer is outside it.
        if (event.xcrossing.detail != NotifyInferior && hoverTop_ == top) Hover(nullptr, nullptr);
        break;
      case KeyPress:
      case KeyRelease:
        userTime_ = event.xkey.time;
        Key(top, event.xkey, event.type == KeyPress);
        break;
      case FocusIn:
      case FocusOut:
        if (event.xfocus.mode == NotifyNormal || event.xfocus.mode == NotifyWhileGrabbed) {
          bool lost = false;
          if (event.type == FocusIn) {
            focused_ = top;
            EndUrgency(top);
          } else if (focused_ == top && event.xfocus.detail != NotifyInferior) {
            focused_ = nullptr;
            lost = true;
          }
          // The keyboard grab follows the focus before the window hears of its activation.
          ApplyCapture();
          PostMessage(top, WM_ACTIVATE, event.type == FocusIn ? WA_ACTIVE : WA_INACTIVE, 0);
          // The window that took the keys hears that it has lost them (keys held there are released).
          if (lost) {
            if (HWND target = detail::KeyboardTarget(top)) PostMessage(target, WM_KILLFOCUS, 0, 0);
          }
          if (event.type == FocusIn && (Style(top) & WS_DISABLED) != 0) ActivateOwnedPopup(top);
        }
        break;
      case MapNotify:
        if (event.xmap.window == focusOnMap_) {
          XSetInputFocus(dpy_, focusOnMap_, RevertToPointerRoot, CurrentTime);
          focusOnMap_ = 0;
        }
        break;
      case PropertyNotify:
        if (event.xproperty.atom == netWmState_) StateChanged(top, shown_[top]);
        else if (event.xproperty.atom == wmState_) WmStateChanged(top, shown_[top]);
        else if (event.xproperty.atom == netFrameExtents_) FrameExtentsChanged(top, shown_[top]);
        break;
      case ClientMessage:
        if (event.xclient.message_type == wmProtocols_ && static_cast<Atom>(event.xclient.data.l[0]) == wmDelete_)
          PostMessage(top, WM_CLOSE, 0, 0);
        break;
      default:
        break;
    }
  }

  Display* dpy_;
  UniqueFd wakeRead_, wakeWrite_;
  Atom wmProtocols_ = 0, wmDelete_ = 0, netSupportingCheck_ = 0, netActiveWindow_ = 0;
  Atom netWmState_ = 0, netFullScreen_ = 0, netAbove_ = 0, netMaxVert_ = 0, netMaxHorz_ = 0, wmState_ = 0,
       motifHints_ = 0, netFrameExtents_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  std::unique_ptr<x11::KeyboardMap> keys_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::set<HWND> dirty_;  // guarded by lock_
  bool all_ = false;      // guarded by lock_
  std::map<HWND, unsigned long> published_;  // guarded by lock_
  std::vector<HWND> raise_;                  // guarded by lock_
  std::vector<std::pair<HWND, bool>> flash_;  // guarded by lock_
  std::set<HWND> capture_;                   // guarded by lock_
  int bells_ = 0;                            // guarded by lock_
  std::optional<OwnRequest> own_;            // guarded by lock_
  std::map<HWND, HCURSOR> cursors_;          // guarded by lock_
  struct XCursorEntry {
    ::Cursor cursor = None;
    std::uint64_t hash = 0;  // of the image it was made from
  };
  std::map<HCURSOR, XCursorEntry> xcursors_;
  ::Cursor blank_ = None;
  bool render_ = false, fixes_ = false;  // the extensions the cursors use
  std::optional<std::pair<std::string, std::uint64_t>> ownPrimary_;  // guarded by lock_
  std::unique_ptr<x11::Selection> primary_;
  std::atomic<std::uint64_t> ownedPrimary_{0};  // of the last PRIMARY text given to X
  std::unique_ptr<x11::Selection> selection_;
  std::atomic<std::uint64_t> ownedSerial_{0};  // of the last change of the clipboard given to X
  // The presenter thread's own.
  std::map<HWND, Shown> shown_;
  std::set<unsigned> down_;
  struct PressedKey {
    BYTE vk = 0;
    DWORD keysym = 0;
  };
  std::array<PressedKey, 256> pressedKeys_{};  // by keycode: what the press of a key held now posted
  HWND captured_ = nullptr;
  HWND focused_ = nullptr;   // the top-level window with the X focus
  std::map<HWND, bool> urgent_;  // windows demanding attention: whether their X window has the marks yet
  HWND grabbed_ = nullptr;   // the window holding the keyboard grab
  HWND heldGrab_ = nullptr;  // the popup holding pointer and keyboard
  Window focusOnMap_ = 0;    // without a window manager: activated before it was mapped
  HWND hoverTop_ = nullptr;  // the top-level window last under the pointer
  Atom scrollLed_ = 0;
  unsigned level3Mask_ = 0;
  Atom gtkShowWindowMenu_ = 0;
  std::vector<HWND> menus_;  // guarded by lock_: window menus asked for  // the modifier of AltGr's level (ISO_Level3_Shift), 0 when none
  static constexpr BYTE kVkPacket = 0xE7;
  int xkbEvent_ = -1;
  std::uint32_t lastKeyFlags_ = 0;
  Time userTime_ = CurrentTime;  // of the last key or button the person pressed
  struct BarPress {
    HWND hwnd = nullptr;
    int bar = 0, code = 0, start = 0, pressedAt = 0, last = 0;
  } bar_;  // the scroll bar that holds the left button
  struct Press {
    HWND hwnd = nullptr;
    unsigned button = 0;
    Time time = 0;
    int x = 0, y = 0;
  } press_;  // the last press that may begin a double click
};

std::mutex presenterLock;
// Guarded by presenterLock; never destroyed, as threads of the process (a box still open) may ask
// for it while the process ends.
std::unique_ptr<Presenter>& presenter = *new std::unique_ptr<Presenter>;

}  // namespace

bool StartPresenter(const std::string& display) {
  std::lock_guard<std::mutex> guard(presenterLock);
  if (presenter) return true;
  if (HeadlessBySetting()) return false;
  Display* dpy = x11::OpenDisplay(display);
  if (!dpy) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(dpy);
    return false;
  }
  presenter = std::make_unique<Presenter>(dpy, fds[0], fds[1]);
  Presenter* raw = presenter.get();
  detail::SetFrameObserver([raw](HWND hwnd) { raw->Wake(hwnd); });
  detail::SetWindowMenuHandler([raw](HWND top) { return raw->WindowMenu(top); });
  detail::SetAttentionObserver({[raw](HWND hwnd) { raw->Raise(hwnd); }, [raw] { raw->Bell(); },
                                [raw](HWND top, bool on) { raw->Flash(top, on); }});
  detail::SetCursorObserver([raw](HWND top, HCURSOR cursor) { raw->SetShape(top, cursor); });
  raw->NoteSerial(detail::SetClipboardBackend([raw](ClipboardOffer offer, std::uint64_t serial) {
    raw->Own(std::move(offer), serial);
  }));
  raw->NotePrimarySerial(
      detail::SetPrimaryBackend([raw](std::string text, std::uint64_t serial) { raw->OwnPrimary(std::move(text), serial); }));
  return true;
}

void StopPresenter() {
  std::unique_ptr<Presenter> stopping;
  {
    std::lock_guard<std::mutex> guard(presenterLock);
    // The observer goes first, so no window thread can reach the presenter while it ends.
    detail::SetFrameObserver(nullptr);
    detail::SetWindowMenuHandler(nullptr);
    detail::SetAttentionObserver({});
    detail::SetCursorObserver(nullptr);
    detail::SetClipboardBackend(nullptr);
    detail::SetPrimaryBackend(nullptr);
    stopping = std::move(presenter);
  }
  // On a lost display every Xlib call of the clean-up could wait for good (its loop has ended):
  // the presenter is left as it is, still reachable, for the process's end.
  if (stopping && DisplayLost()) {
    stopping->EndAfterLoss();
    static Presenter* abandoned = nullptr;
    abandoned = stopping.release();
    (void)abandoned;
  }
  stopping.reset();  // its thread has ended: no one says where the pointer is any more
  detail::PointerUnknown();
}

bool PresenterRunning() {
  std::lock_guard<std::mutex> guard(presenterLock);
  return presenter != nullptr;
}

bool CaptureKeyboard(HWND top, bool on) {
  std::lock_guard<std::mutex> guard(presenterLock);
  if (!presenter) return false;
  presenter->CaptureKeyboard(top, on);
  return true;
}

unsigned long PresenterXWindow(HWND hwnd) {
  std::lock_guard<std::mutex> guard(presenterLock);
  return presenter ? presenter->XWindowOf(hwnd) : 0;
}

}  // namespace win
