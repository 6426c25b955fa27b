// The X11 backend: the root window's pixels (MIT-SHM, else XGetImage), the pixel format of the
// default visual, monitors from XRandR, the cursor from XFixes, top-level windows, XTest pointer.
#include <cstdio>
#include "win/display/X11Screen.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "win/display/Cursor.h"
#include "win/display/X11Display.h"

namespace win {
namespace x11 {
namespace {

// The serial of the last failed request, per connection.
std::mutex g_errorMutex;
// A connection with no entry has had no error. Entries are read and written under g_errorMutex,
// because Xlib may run the handler on whichever thread is reading from the connection.
std::unordered_map<Display*, unsigned long> g_lastError;

// Stands in for Xlib's default handler, which would end the process on the first failed request.
// It only records the serial, and ErrorTrap compares that with its own start later. Keeping the
// larger of the two serials means the record for a connection never moves backwards.
int CountError(Display* dpy, XErrorEvent* event) {
  std::lock_guard<std::mutex> lock(g_errorMutex);
  g_lastError[dpy] = std::max(g_lastError[dpy], event->serial);
  return 0;
}

// 1 GiB, the upper bound both for the screen segment made in Init and for each block handed out by
// SharedPixels.
constexpr std::size_t kMaxScreenBytes = std::size_t{1} << 30;

}  // namespace

std::mutex g_lostMutex;
std::function<void()> g_lostHandler;
// Set by the thread whose call met the loss, before that call returns. Xlib then keeps the
// connection locked for that thread: a call from any other would wait for ever, so none is made.
std::atomic<bool> g_lost{false};

// Xlib calls this first, then the display's exit handler; both return, so the calls on that
// connection fail from then on and the process goes on to end in order.
int OnIoError(Display*) {
  // The exchange lets one caller through, so the message and the handler run once even if several
  // connections fail.
  if (!g_lost.exchange(true)) {
    std::fprintf(stderr, "Orvane: the X display went away\n");
    std::function<void()> handler;
    {
      // The handler is copied under the lock and called after it is released, so a handler that
      // calls SetDisplayLostHandler does not block on g_lostMutex.
      std::lock_guard<std::mutex> lock(g_lostMutex);
      handler = g_lostHandler;
    }
    if (handler) handler();
  }
  return 0;
}

// Empty on purpose: Xlib's default exit handler would end the process, while returning from this
// one lets the failed call return to its caller.
void OnIoErrorExit(Display*, void*) {}

// Both handlers are process-wide in Xlib, not per display, so one installation serves every
// connection opened here.
void InstallErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(CountError);
    XSetIOErrorHandler(OnIoError);
  });
}

Display* OpenDisplay(const std::string& name) {
  InstallErrorHandler();
  // A display lost is not opened again: a loss met inside XOpenDisplay, before the connection has
  // the exit handler above, would end the process from this thread.
  if (g_lost.load()) return nullptr;
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy != nullptr) XSetIOErrorExitHandler(dpy, OnIoErrorExit, nullptr);
  return dpy;
}

// To be called when a connection is closed. A later Display may be allocated at the same address
// with its serials starting low again: a stale entry of 5000 would make a new trap that starts at
// 12 report a failure that never happened.
void ForgetErrors(Display* dpy) {
  std::lock_guard<std::mutex> lock(g_errorMutex);
  g_lastError.erase(dpy);
}

// Must be constructed before the requests it is to watch. It remembers the serial the next request
// will get: with start_ 120, an error on request 119 is ignored and one on 121 counts. Requests
// sent by other threads on the same connection meanwhile would count too, which is one reason to
// hold the screen's mutex_ for the trap's whole life.
ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), start_(NextRequest(dpy)) {}

bool ErrorTrap::Failed() {
  // After a reply to the last request sent, every error of the requests before it has arrived
  // too (the server answers in order): a sync would be one more round trip for nothing.
  if (LastKnownRequestProcessed(dpy_) + 1 < NextRequest(dpy_)) XSync(dpy_, False);
  std::lock_guard<std::mutex> lock(g_errorMutex);
  auto found = g_lastError.find(dpy_);
  return found != g_lastError.end() && found->second >= start_;
}

X11Screen::X11Screen(Display* dpy, std::string name, X11Options options)
    : dpy_(dpy), name_(std::move(name)), options_(options) {
  // The deleters made in SharedPixels find the screen through this record rather than through a
  // captured this, so they can tell when it has gone.
  shared_->screen = this;
}

X11Screen::~X11Screen() {
  UnbindSpareKeys();
  BlockPhysicalInput(false);
  BlankOutputs(false);
  StopChangeWatch();
  StopHints();
  EndClipboardThread();
  {
    // Bitmaps may keep the memory of their segments; the server lets go of them now.
    std::lock_guard<std::mutex> record(shared_->mutex);
    // The record's mutex is taken before mutex_, the same order as in the deleter of SharedPixels;
    // the reverse order here could deadlock with a bitmap being freed on another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!g_lost) {
      for (SharedSegment& s : shared_->list) XShmDetach(dpy_, &s.info);
      if (!shared_->list.empty()) XSync(dpy_, False);
    }
    shared_->list.clear();
    // From here on a deleter that runs late finds no screen and only unmaps its own memory.
    shared_->screen = nullptr;
  }
  if (shmReady_) {
    if (!g_lost) {
      XShmDetach(dpy_, &shm_);
      XSync(dpy_, False);
    }
    // Unmapping is a local system call that does not use the connection, so it is done even when
    // the display is lost.
    shmdt(shm_.shmaddr);
  }
  if (g_lost) {
    // Closing would wait on the lost connection: it is kept, unused, until the process ends.
    static std::mutex abandonedLock;
    static std::vector<Display*> abandoned;
    std::lock_guard<std::mutex> keep(abandonedLock);
    abandoned.push_back(dpy_);
  } else {
    XCloseDisplay(dpy_);
  }
  std::lock_guard<std::mutex> lock(g_errorMutex);
  g_lastError.erase(dpy_);
}

bool X11Screen::Init() {
  screen_ = DefaultScreen(dpy_);
  root_ = RootWindow(dpy_, screen_);
  Visual* visual = DefaultVisual(dpy_, screen_);
  int depth = DefaultDepth(dpy_, screen_);
  format_.width = DisplayWidth(dpy_, screen_);
  format_.height = DisplayHeight(dpy_, screen_);
  format_.depth = static_cast<WORD>(depth);
  int bpp = 0, count = 0;
  // Depth is not the size of a pixel in memory: a depth of 24 is commonly stored in 32 bits. The
  // server's pixmap formats give the real figure, and bpp stays 0, which is refused below, when
  // none matches the depth.
  if (XPixmapFormatValues* formats = XListPixmapFormats(dpy_, &count)) {
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
    XFree(formats);
  }
  format_.bitsPerPixel = static_cast<WORD>(bpp);
  // Accepts 16- or 32-bit TrueColor with the visual's own channel masks, or 8-bit indexed pixels.
  // Anything else, packed 24-bit pixels included, makes Init fail.
  if (visual->c_class == TrueColor && (bpp == 32 || bpp == 16)) {
    format_.masks = {static_cast<DWORD>(visual->red_mask), static_cast<DWORD>(visual->green_mask),
                     static_cast<DWORD>(visual->blue_mask)};
  } else if (bpp == 8 && (visual->c_class == PseudoColor || visual->c_class == StaticColor ||
                          visual->c_class == GrayScale || visual->c_class == StaticGray)) {
    format_.palette = true;
  } else {
    return false;
  }
  if (ImageByteOrder(dpy_) != LSBFirst) return false;

  int base = 0, error = 0;
  xfixes_ = XFixesQueryExtension(dpy_, &xfixesEvent_, &error);
  damage_ = XDamageQueryExtension(dpy_, &damageEvent_, &error);
  randr_ = XRRQueryExtension(dpy_, &base, &error);
  if (randr_) {
    screenChangeEvent_ = base + RRScreenChangeNotify;
    XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
  }
  int major = 0, minor = 0;
  xtest_ = XTestQueryExtension(dpy_, &base, &error, &major, &minor);
  // XRRGetMonitors needs RandR 1.5, so 1.4 clears randr_ while 1.5 and 2.0 keep it. The change
  // notices selected above stay in use for Format whichever version answers.
  if (randr_) XRRQueryVersion(dpy_, &major, &minor), randr_ = major > 1 || (major == 1 && minor >= 5);

  if (options_.useShm && XShmQueryExtension(dpy_)) {
    // One segment for the whole screen, for example 1920 x 1080 x 4 = 8294400 bytes. It is not
    // resized later: when the root grows, captures too large for it go through XGetImage.
    std::size_t bytes = static_cast<std::size_t>(format_.width) * format_.height * (bpp / 8);
    if (bytes > 0 && bytes <= kMaxScreenBytes) {
      shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      shmBytes_ = bytes;
      if (shm_.shmid >= 0) {
        shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
          // XShmAttach can report success although the server cannot reach the segment, as with a
          // remote display; the refusal comes back later as an X error. Failed() waits for it.
          // That wait also ensures the server has attached before the segment is marked for
          // removal below.
          ErrorTrap trap(dpy_);
          bool attached = XShmAttach(dpy_, &shm_);
          shmReady_ = attached && !trap.Failed();
          if (!shmReady_) shmdt(shm_.shmaddr);
        }
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
      }
    }
  }
  RestoreAfterCrash();
  return true;
}

ScreenFormat X11Screen::Format() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_lost) return format_;
  // The root's size changes with the display's mode (XRandR); the connection's figures do not.
  // It is asked again only after a notice of a change (one read that does not wait, where asking
  // costs a round trip: every capture asks).
  if (XEventsQueued(dpy_, QueuedAfterReading) > 0) {
    // Takes just the events already read, so the loop cannot be kept going by new arrivals. Events
    // of other types are dropped here, which also keeps the queue of this connection from growing.
    for (int n = XEventsQueued(dpy_, QueuedAlready); n > 0; --n) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == screenChangeEvent_) sizeKnown_ = false;
    }
  }
  if (sizeKnown_ && screenChangeEvent_ >= 0) return format_;
  // Set before the query: if it fails, the last known size stands until the next change notice.
  sizeKnown_ = true;
  Window rootReturn;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  if (XGetGeometry(dpy_, root_, &rootReturn, &x, &y, &w, &h, &border, &depth) && w > 0 && h > 0) {
    format_.width = static_cast<LONG>(w);
    format_.height = static_cast<LONG>(h);
  }
  return format_;
}

// Empty when the screen is not indexed or the display is lost. When the colour query fails the
// result still has 256 entries, all zero, so a caller can index it with any pixel byte.
std::vector<PALETTEENTRY> X11Screen::Palette() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!format_.palette || g_lost) return {};
  std::vector<XColor> colours(256);
  for (int i = 0; i < 256; ++i) colours[i].pixel = static_cast<unsigned long>(i);
  ErrorTrap trap(dpy_);
  XQueryColors(dpy_, DefaultColormap(dpy_, screen_), colours.data(), 256);
  std::vector<PALETTEENTRY> palette(256);
  if (trap.Failed()) return palette;
  // XColor channels have 16 bits and the high byte is kept, so 0xFFFF becomes 255.
  for (int i = 0; i < 256; ++i)
    palette[i] = PALETTEENTRY{static_cast<BYTE>(colours[i].red >> 8), static_cast<BYTE>(colours[i].green >> 8),
                              static_cast<BYTE>(colours[i].blue >> 8), 0};
  return palette;
}

// Copies row by row because the two pitches can differ: at 16 bits a row of 3 pixels holds 6
// bytes, while the image may pad it to 8. Only the pixel bytes are written, so any padding in the
// caller's rows is left as it was.
void X11Screen::CopyImage(XImage* image, LONG w, LONG h, BYTE* out, std::size_t stride) {
  std::size_t bytes = static_cast<std::size_t>(w) * (format_.bitsPerPixel / 8);
  for (LONG y = 0; y < h; ++y)
    std::memcpy(out + static_cast<std::size_t>(y) * stride,
                image->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line), bytes);
}

// Returns memory that the server can write to directly, which CaptureShm recognises by its
// address. Null means that no such block could be made. The memory may outlive the screen, since
// the pointer's deleter holds the shared record and not the screen.
std::shared_ptr<BYTE[]> X11Screen::SharedPixels(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_lost) return nullptr;
  if (!shmReady_ || bytes == 0 || bytes > kMaxScreenBytes) return nullptr;
  SharedSegment s;
  s.bytes = bytes;
  s.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (s.info.shmid < 0) return nullptr;
  s.info.shmaddr = static_cast<char*>(shmat(s.info.shmid, nullptr, 0));
  s.info.readOnly = False;
  bool attached = false;
  if (s.info.shmaddr != reinterpret_cast<char*>(-1)) {
    ErrorTrap trap(dpy_);
    attached = XShmAttach(dpy_, &s.info) && !trap.Failed();
    if (!attached) shmdt(s.info.shmaddr);
  }
  shmctl(s.info.shmid, IPC_RMID, nullptr);  // freed once both sides detach
  if (!attached) return nullptr;
  shared_->list.push_back(s);
  BYTE* pixels = reinterpret_cast<BYTE*>(s.info.shmaddr);
  std::shared_ptr<SharedSegments> record = shared_;
  // Holding the record's mutex keeps the screen alive during the detach, because the destructor
  // needs the same mutex before it can clear the pointer. The deleter then takes mutex_, so the
  // last reference must not be dropped by a thread that already holds it.
  return std::shared_ptr<BYTE[]>(pixels, [record](BYTE* p) {
    std::lock_guard<std::mutex> guard(record->mutex);
    if (X11Screen* screen = record->screen) {
      std::lock_guard<std::mutex> connection(screen->mutex_);
      auto& list = record->list;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (reinterpret_cast<BYTE*>(it->info.shmaddr) != p) continue;
        if (!g_lost) {
          XShmDetach(screen->dpy_, &it->info);
          XSync(screen->dpy_, False);
        }
        list.erase(it);
        break;
      }
    }
    shmdt(p);
  });
}

// Finds the segment in which the whole range lies; the caller holds mutex_. The room left is
// compared, not the sum of offset and length, so nothing can overflow: in a segment of 1000 bytes
// at offset 400, 600 bytes fit and 601 do not.
XShmSegmentInfo* X11Screen::SegmentHolding(const BYTE* out, std::size_t bytes) {
  for (SharedSegment& s : shared_->list) {
    const BYTE* base = reinterpret_cast<const BYTE*>(s.info.shmaddr);
    if (out >= base && std::size_t(out - base) <= s.bytes && bytes <= s.bytes - std::size_t(out - base))
      return &s.info;
  }
  return nullptr;
}

bool X11Screen::CaptureShm(const RECT& area, BYTE* out, std::size_t stride) {
  LONG w = area.right - area.left, h = area.bottom - area.top;
  lastInPlace = false;
  // Rows back to back in a segment of ours: the server writes them in place.
  const std::size_t rowBytes = static_cast<std::size_t>(w) * (format_.bitsPerPixel / 8);
  if (stride == rowBytes) {
    if (XShmSegmentInfo* segment = SegmentHolding(out, rowBytes * static_cast<std::size_t>(h))) {
      XImage* image = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen_), format_.depth, ZPixmap,
                                      reinterpret_cast<char*>(out), segment, static_cast<unsigned>(w),
                                      static_cast<unsigned>(h));
      // The server writes rows at the image's pitch, so writing in place works only if that equals
      // the caller's stride. Three 16-bit pixels make a stride of 6, but an image padded to 8
      // would put the second row in the wrong place.
      if (image && static_cast<std::size_t>(image->bytes_per_line) == stride) {
        ErrorTrap trap(dpy_);
        const bool ok = XShmGetImage(dpy_, root_, image, area.left, area.top, AllPlanes) && !trap.Failed();
        image->data = nullptr;
        XDestroyImage(image);
        // A failed attempt in place falls through to the screen segment and a copy.
        if (ok) {
          lastInPlace = true;
          return true;
        }
      } else if (image) {
        image->data = nullptr;
        XDestroyImage(image);
      }
    }
  }
  // False sends Capture on to XGetImage. This happens when the root has grown past the size the
  // segment was made for.
  if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * (format_.bitsPerPixel / 8) > shmBytes_) return false;
  XImage* image = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen_), format_.depth, ZPixmap, shm_.shmaddr, &shm_,
                                  static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (!image) return false;
  ErrorTrap trap(dpy_);
  bool ok = XShmGetImage(dpy_, root_, image, area.left, area.top, AllPlanes) && !trap.Failed();
  if (ok) CopyImage(image, w, h, out, stride);
  image->data = nullptr;  // the segment is ours, not the image's
  XDestroyImage(image);
  return ok;
}

bool X11Screen::CapturePlain(const RECT& area, BYTE* out, std::size_t stride) {
  LONG w = area.right - area.left, h = area.bottom - area.top;
  ErrorTrap trap(dpy_);
  XImage* image = XGetImage(dpy_, root_, area.left, area.top, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
  // Asked before the image is checked, so that an error is noticed even when an image came back.
  bool failed = trap.Failed();
  if (!image) return false;
  // CopyImage takes the pixel size from format_, so an image with another pixel size would be
  // misread and is refused.
  bool ok = !failed && image->bits_per_pixel == format_.bitsPerPixel;
  if (ok) CopyImage(image, w, h, out, stride);
  XDestroyImage(image);
  return ok;
}

bool X11Screen::Capture(const RECT& area, BYTE* out, std::size_t stride) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_lost) return false;
  // The bounds are the size Format() last stored; it is not asked for again here. If the root has
  // shrunk since then, the server refuses the request and the traps below turn that into false.
  if (!out || area.left < 0 || area.top < 0 || area.right > format_.width || area.bottom > format_.height ||
      area.left >= area.right || area.top >= area.bottom)
    return false;
  if (stride < static_cast<std::size_t>(area.right - area.left) * (format_.bitsPerPixel / 8)) return false;
  if (shmReady_ && CaptureShm(area, out, stride)) {
    lastShm = true;
    return true;
  }
  lastShm = false;
  return CapturePlain(area, out, stride);
}

// _NET_WORKAREA of the current desktop (EWMH), where a window manager publishes one.
std::optional<RECT> X11Screen::WorkAreaLocked() {
  if (g_lost) return std::nullopt;
  // With True the atom is only looked up, not created: None means that no client has ever named
  // it, so no window manager can have published a work area.
  const Atom workArea = XInternAtom(dpy_, "_NET_WORKAREA", True);
  if (workArea == None) return std::nullopt;
  long desktop = 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom current = XInternAtom(dpy_, "_NET_CURRENT_DESKTOP", True);
  if (current != None && XGetWindowProperty(dpy_, root_, current, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                            &after, &data) == Success && type == XA_CARDINAL && format == 32 && count == 1)
    desktop = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  data = nullptr;
  std::optional<RECT> out;
  // The property holds four values for each desktop, so desktop 2 starts at offset 8. The limit of
  // 64 keeps an odd desktop number from producing a wild offset.
  if (desktop >= 0 && desktop < 64 &&
      XGetWindowProperty(dpy_, root_, workArea, desktop * 4, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success && type == XA_CARDINAL && format == 32 && count == 4) {
    // Xlib returns 32-bit property items as an array of long, even where long has 64 bits. The
    // values are x, y, width and height: 0, 27, 1920, 1053 becomes the rectangle 0, 27, 1920,
    // 1080.
    const long* v = reinterpret_cast<long*>(data);
    if (v[2] > 0 && v[3] > 0)
      out = RECT{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[0] + v[2]),
                 static_cast<LONG>(v[1] + v[3])};
  }
  if (data) XFree(data);
  return out;
}

std::vector<MonitorDesc> X11Screen::Monitors() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MonitorDesc> out;
  RECT all{0, 0, format_.width, format_.height};
  if (randr_ && !g_lost) {
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root_, True, &count)) {
      for (int i = 0; i < count && i < 16; ++i) {
        RECT r{monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width, monitors[i].y + monitors[i].height};
        // Names follow XRandR's order and are given before the primary is moved to the front, so
        // the first entry returned may be DISPLAY2.
        out.push_back(MonitorDesc{"\\\\.\\DISPLAY" + std::to_string(i + 1), r, r, monitors[i].primary != 0});
      }
      XRRFreeMonitors(monitors);
    }
  }
  if (out.empty()) out.push_back(MonitorDesc{"\\\\.\\DISPLAY1", all, all, true});
  // The window manager's work area (the desktop less its panels) bounds every monitor's.
  // Docks that reserve no space still cover what lies under them.
  if (const std::optional<RECT> work = WorkAreaLocked()) {
    const std::vector<RECT> docks = StrutlessDocksLocked();
    for (MonitorDesc& m : out) {
      const RECT w{std::max(m.rect.left, work->left), std::max(m.rect.top, work->top),
                   std::min(m.rect.right, work->right), std::min(m.rect.bottom, work->bottom)};
      // A monitor that the work area does not touch keeps its full rectangle as its work area,
      // instead of getting an empty one.
      if (w.right > w.left && w.bottom > w.top) m.work = AvoidDocks(w, docks);
    }
  }
  // Callers can rely on a non-empty list whose first entry is primary: the first monitor is
  // promoted when the server marks none, and the partition keeps the others in their order.
  if (std::none_of(out.begin(), out.end(), [](const MonitorDesc& m) { return m.primary; })) out.front().primary = true;
  std::stable_partition(out.begin(), out.end(), [](const MonitorDesc& m) { return m.primary; });
  return out;
}

POINT X11Screen::CursorPos() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_lost) return POINT{0, 0};
  Window rootReturn, child;
  int x = 0, y = 0, wx, wy;
  unsigned mask;
  XQueryPointer(dpy_, root_, &rootReturn, &child, &x, &y, &wx, &wy, &mask);
  return POINT{x, y};
}

bool X11Screen::SetCursorPos(POINT pos) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_lost) return false;
  XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, pos.x, pos.y);
  XSync(dpy_, False);
  return true;
}

CursorImage X11Screen::CurrentCursor() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (xfixes_ && !g_lost) {
    if (XFixesCursorImage* c = XFixesGetCursorImage(dpy_)) {
      LONG w = std::min<LONG>(c->width, kMaxCursorSide), h = std::min<LONG>(c->height, kMaxCursorSide);
      std::vector<DWORD> argb(static_cast<std::size_t>(w) * h);
      for (LONG y = 0; y < h; ++y)
        for (LONG x = 0; x < w; ++x) {
          // Xlib hands each 32-bit pixel in an unsigned long; XFixes' alpha is premultiplied.
          auto p = static_cast<DWORD>(c->pixels[static_cast<std::size_t>(y) * c->width + x]);
          DWORD a = p >> 24;
          // Alpha 0 would divide by zero, and at 255 the colours are already right. Otherwise each
          // channel is scaled back with rounding: alpha 128 and value 64 give (64 * 255 + 64) /
          // 128 = 128. The cap at 255 covers channels larger than their alpha.
          if (a != 0 && a != 255) {
            auto un = [a](DWORD v) { return std::min<DWORD>(255, (v * 255 + a / 2) / a); };
            p = a << 24 | un((p >> 16) & 0xFF) << 16 | un((p >> 8) & 0xFF) << 8 | un(p & 0xFF);
          }
          argb[static_cast<std::size_t>(y) * w + x] = p;
        }
      // The image may have been cropped to kMaxCursorSide, so the hot spot is pulled back inside
      // it.
      CursorImage image = CursorFromArgb(w, h, POINT{std::min<LONG>(c->xhot, w - 1), std::min<LONG>(c->yhot, h - 1)},
                                         std::move(argb));
      image.serial = c->cursor_serial;
      XFree(c);
      return image;
    }
  }
  return ArrowCursorImage();
}

void X11Screen::MovePointer(POINT pos) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_lost) return;
  if (xtest_) XTestFakeMotionEvent(dpy_, screen_, pos.x, pos.y, CurrentTime);
  else XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, pos.x, pos.y);
  XSync(dpy_, False);
}

void X11Screen::Button(int button, bool down) {
  // Indexed by the button argument, with slot 0 unused. The fourth and fifth buttons become X
  // buttons 8 and 9, because X uses 4 to 7 for wheel clicks.
  static constexpr unsigned kXButtons[] = {0, 1, 2, 3, 8, 9};
  if (button < 1 || button > 5) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!xtest_ || g_lost) return;
  XTestFakeButtonEvent(dpy_, kXButtons[button], down ? True : False, CurrentTime);
  XSync(dpy_, False);
}

void X11Screen::Wheel(int delta, bool horizontal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!xtest_ || g_lost) return;
  // X reports wheels as clicks of buttons 4/5 (up/down) and 6/7 (left/right); finer deltas add up.
  int& rest = wheelRemainder_[horizontal ? 1 : 0];
  rest += delta;
  // Division truncates towards zero, so the remainder keeps its sign. With a WHEEL_DELTA of 120,
  // three deltas of 50 add up to 150: one click goes out and 30 stays for next time. Each axis has
  // its own remainder.
  int clicks = rest / WHEEL_DELTA;
  rest -= clicks * WHEEL_DELTA;
  unsigned button = horizontal ? (clicks > 0 ? 7 : 6) : (clicks > 0 ? 4 : 5);
  // At most 100 clicks go out per call; the surplus is dropped, since it has already been taken
  // off the remainder.
  for (int i = 0; i < std::abs(clicks) && i < 100; ++i) {
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  }
  XSync(dpy_, False);
}

Window X11Screen::TopLevelOf(Window w) {
  // Walks up to the child of the root; stops on errors (the window may be gone).
  for (int depth = 0; w && w != root_ && depth < 64; ++depth) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    // A fresh trap for each level, so a window destroyed during the walk ends it with 0. The limit
    // of 64 levels bounds the round trips.
    ErrorTrap trap(dpy_);
    Status ok = XQueryTree(dpy_, w, &rootReturn, &parent, &children, &n);
    if (children) XFree(children);
    if (!ok || trap.Failed()) return 0;
    if (parent == root_) return w;
    w = parent;
  }
  return 0;
}

std::uint64_t X11Screen::ForegroundWindowId() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_lost) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  // Neither value names a particular window, so there is no foreground window to report.
  if (focus == None || focus == PointerRoot) return 0;
  // The walk up to the top level costs a round trip a level; a focus window keeps its top level
  // unless it is reparented (a window manager's restart), so the answer holds for a while.
  const auto now = std::chrono::steady_clock::now();
  if (focus == focusSeen_ && focusTop_ != 0 && now - focusCheckedAt_ < kFocusTopKeep) return focusTop_;
  focusSeen_ = focus;
  focusTop_ = TopLevelOf(focus);
  focusCheckedAt_ = now;
  return focusTop_;
}

std::uint64_t X11Screen::WindowIdAt(POINT pos) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_lost) return 0;
  Window child = 0;
  int x, y;
  // Translating from the root to itself leaves the position unchanged; the call is made for child,
  // the root's direct child at that point, or 0 where there is none.
  XTranslateCoordinates(dpy_, root_, root_, pos.x, pos.y, &x, &y, &child);
  return child;
}

bool X11Screen::WindowRectOf(std::uint64_t id, RECT& rect, bool& visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_lost) return false;
  auto w = static_cast<Window>(id);
  if (w == root_) {
    rect = RECT{0, 0, format_.width, format_.height};
    visible = true;
    return true;
  }
  XWindowAttributes attributes;
  // One trap covers both requests, as the window may disappear between them.
  ErrorTrap trap(dpy_);
  Status ok = XGetWindowAttributes(dpy_, w, &attributes);
  int x = 0, y = 0;
  Window child;
  if (ok) XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
  if (!ok || trap.Failed()) return false;
  // The translated origin lies inside the border, so the border is added on every side: origin
  // 100, width 300 and border 2 span 98 to 402.
  int b = attributes.border_width;
  rect = RECT{x - b, y - b, x + attributes.width + b, y + attributes.height + b};
  visible = attributes.map_state == IsViewable;
  return true;
}

}  // namespace x11

std::shared_ptr<Screen> OpenX11Screen(const std::string& displayName, X11Options options) {
  // Xlib needs this before its other calls when several threads use it; calling it again for
  // another screen does no harm.
  XInitThreads();
  Display* dpy = x11::OpenDisplay(displayName);
  if (!dpy) return nullptr;
  auto screen = std::make_shared<x11::X11Screen>(dpy, displayName, options);
  // On failure the shared pointer destroys the screen, whose destructor closes the connection.
  if (!screen->Init()) return nullptr;
  screen->StartChangeWatch();
  return screen;
}

bool IsX11Screen(Screen& screen) { return dynamic_cast<x11::X11Screen*>(&screen) != nullptr; }

bool X11LastCaptureUsedShm(Screen& screen) {
  auto* x = dynamic_cast<x11::X11Screen*>(&screen);
  return x && x->lastShm;
}

bool X11LastCaptureInPlace(Screen& screen) {
  auto* x = dynamic_cast<x11::X11Screen*>(&screen);
  // lastInPlace is set only by the shared-memory path, so it says something about the last capture
  // only when lastShm is true as well.
  return x && x->lastShm && x->lastInPlace;
}

}  // namespace win

namespace win {

// The handler runs on the thread whose Xlib call met the loss, before that call returns. It must
// therefore make no Xlib call and must not wait for locks that thread may hold, such as a screen's
// mutex_. A handler set after the loss is not called for it; DisplayLost tells of that case.
void SetDisplayLostHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(x11::g_lostMutex);
  x11::g_lostHandler = std::move(handler);
}

bool DisplayLost() { return x11::g_lost.load(); }

}  // namespace win
