// The desktop's wallpaper: SPI_SETDESKWALLPAPER with "" puts a solid colour in place of the
// picture, with (char*)-1 the picture that was there. On X, where the desktop draws its own
// background (GNOME, Cinnamon, MATE), its background settings are changed and put back; elsewhere
// the root window's background and its pixmap properties are kept while hidden. On the virtual
// desktop its pixels are. The desktop settings as they were are also kept on disk while hidden, so
// that the next start puts them back after a crash.
#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "win/core/LastError.h"
#include "win/display/DesktopSettings.h"
#include "win/display/SystemParameters.h"
#include "win/display/VirtualDesktop.h"
#include "win/display/X11Display.h"
#include "win/gdi/DrawTypes.h"
#include "win/gdi/PenBrush.h"
#include "win/sys/SysFiles.h"

namespace win::detail {
namespace {

// The properties through which desktop tools publish the root's picture (to pseudo-transparent
// programs, and Esetroot to the next setter). Their pixmaps belong to those tools.
constexpr const char* kRootPixmapProperties[] = {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"};
constexpr std::size_t kPropertyCount = std::size(kRootPixmapProperties);

struct DisplayCloser {
  void operator()(Display* dpy) const {
    XCloseDisplay(dpy);
    x11::ForgetErrors(dpy);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

class ScopedGc {
 public:
  // No exposure events: nobody reads this connection's events.
  ScopedGc(Display* dpy, Drawable d) : dpy_(dpy), gc_(Create(dpy, d)) {}
  ~ScopedGc() { XFreeGC(dpy_, gc_); }
  ScopedGc(const ScopedGc&) = delete;
  ScopedGc& operator=(const ScopedGc&) = delete;
  GC get() const { return gc_; }

 private:
  static GC Create(Display* dpy, Drawable d) {
    XGCValues values{};
    values.graphics_exposures = False;
    return XCreateGC(dpy, d, GCGraphicsExposures, &values);
  }
  Display* dpy_;
  GC gc_;
};

class ScopedWindow {
 public:
  ScopedWindow(Display* dpy, Window w) : dpy_(dpy), w_(w) {}
  ~ScopedWindow() {
    if (w_) XDestroyWindow(dpy_, w_);
  }
  ScopedWindow(const ScopedWindow&) = delete;
  ScopedWindow& operator=(const ScopedWindow&) = delete;
  Window get() const { return w_; }

 private:
  Display* dpy_;
  Window w_;
};

std::optional<Pixmap> ReadPixmapProperty(Display* dpy, Window root, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, root, property, 0, 1, False, XA_PIXMAP, &type, &format, &count, &after, &data) !=
      Success)
    return std::nullopt;
  std::optional<Pixmap> pixmap;
  if (data && type == XA_PIXMAP && format == 32 && count == 1) {
    unsigned long id = 0;  // format 32 arrives as longs
    std::memcpy(&id, data, sizeof id);
    pixmap = static_cast<Pixmap>(id);
  }
  if (data) XFree(data);
  return pixmap;
}

// The size of a pixmap that still exists with the given depth.
bool PixmapSize(Display* dpy, Pixmap pixmap, unsigned depth, unsigned& width, unsigned& height) {
  if (pixmap == None) return false;
  x11::ErrorTrap trap(dpy);
  Window root = 0;
  int x = 0, y = 0;
  unsigned border = 0, pixmapDepth = 0;
  const Status ok = XGetGeometry(dpy, pixmap, &root, &x, &y, &width, &height, &border, &pixmapDepth);
  return !trap.Failed() && ok && pixmapDepth == depth && width > 0 && height > 0;
}

// The root's picture while it is hidden, on a connection of our own: a copy of the picture and
// the root pixmap properties as they were.
class X11HiddenPicture {
 public:
  // Null when the display cannot be opened or the picture cannot be copied.
  static std::unique_ptr<X11HiddenPicture> Take(const std::string& displayName) {
    Display* opened = x11::OpenDisplay(displayName);
    if (!opened) return nullptr;
    std::unique_ptr<X11HiddenPicture> hidden(new X11HiddenPicture(DisplayPtr(opened), displayName));
    if (!hidden->CopyPicture()) return nullptr;
    Display* dpy = hidden->dpy_.get();
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
      hidden->properties_[i] = ReadPixmapProperty(dpy, hidden->root_, hidden->atoms_[i]);
      if (hidden->properties_[i]) XDeleteProperty(dpy, hidden->root_, hidden->atoms_[i]);
    }
    return hidden;
  }

  ~X11HiddenPicture() {
    if (copy_ != None) XFreePixmap(dpy_.get(), copy_);
    XSync(dpy_.get(), False);
  }

  const std::string& DisplayName() const { return name_; }

  // True when a program published a new picture since it was hidden.
  bool Replaced() {
    for (Atom atom : atoms_)
      if (ReadPixmapProperty(dpy_.get(), root_, atom)) return true;
    return false;
  }

  bool ShowSolid(COLORREF colour) {
    Display* dpy = dpy_.get();
    XColor c{};
    c.red = static_cast<unsigned short>(GetRValue(colour) * 257);
    c.green = static_cast<unsigned short>(GetGValue(colour) * 257);
    c.blue = static_cast<unsigned short>(GetBValue(colour) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    const int screen = DefaultScreen(dpy);
    if (!XAllocColor(dpy, DefaultColormap(dpy, screen), &c)) c.pixel = BlackPixel(dpy, screen);
    x11::ErrorTrap trap(dpy);
    XSetWindowBackground(dpy, root_, c.pixel);
    XClearWindow(dpy, root_);
    return !trap.Failed();
  }

  // The picture back as the root's background and the properties whose pixmaps still exist.
  bool PutBack() {
    Display* dpy = dpy_.get();
    bool alive[kPropertyCount] = {};
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
      unsigned w = 0, h = 0;
      alive[i] = properties_[i] && PixmapSize(dpy, *properties_[i], depth_, w, h);
    }
    x11::ErrorTrap trap(dpy);  // after the look-ups, whose errors are expected
    XSetWindowBackgroundPixmap(dpy, root_, copy_);
    XClearWindow(dpy, root_);
    XFreePixmap(dpy, copy_);  // the root keeps its own reference
    copy_ = None;
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
      if (!alive[i]) continue;
      const unsigned long id = *properties_[i];
      XChangeProperty(dpy, root_, atoms_[i], XA_PIXMAP, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&id), 1);
    }
    return !trap.Failed();
  }

 private:
  X11HiddenPicture(DisplayPtr dpy, std::string name) : dpy_(std::move(dpy)), name_(std::move(name)) {
    Display* d = dpy_.get();
    const int screen = DefaultScreen(d);
    root_ = RootWindow(d, screen);
    depth_ = static_cast<unsigned>(DefaultDepth(d, screen));
    width_ = static_cast<unsigned>(DisplayWidth(d, screen));
    height_ = static_cast<unsigned>(DisplayHeight(d, screen));
    for (std::size_t i = 0; i < kPropertyCount; ++i) atoms_[i] = XInternAtom(d, kRootPixmapProperties[i], False);
  }

  // X gives no way to read a window's background: it is copied from the published pixmap when
  // there is one, else from a window that takes its parent's background. That window is
  // redirected (Composite) before it is mapped: the server paints it into a pixmap of its own and
  // never on the screen, so nothing flashes and the served picture does not change. Where the
  // window cannot be redirected (a compositor holds the redirection), the picture is not read.
  static bool Redirect(Display* dpy, Window window) {
    int event = 0, error = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(dpy, &event, &error) || !XCompositeQueryVersion(dpy, &major, &minor) ||
        (major == 0 && minor < 2))
      return false;
    x11::ErrorTrap trap(dpy);
    XCompositeRedirectWindow(dpy, window, CompositeRedirectManual);
    return !trap.Failed();
  }

  bool CopyPicture() {
    Display* dpy = dpy_.get();
    Drawable source = None;
    unsigned w = width_, h = height_;
    const std::optional<Pixmap> published = ReadPixmapProperty(dpy, root_, atoms_[0]);
    const bool usable = published && PixmapSize(dpy, *published, depth_, w, h);
    x11::ErrorTrap trap(dpy);  // after the look-up: a published pixmap may be gone
    std::optional<ScopedWindow> window;
    if (usable) {
      source = *published;
    } else {
      w = width_, h = height_;
      XSetWindowAttributes a{};
      a.background_pixmap = ParentRelative;
      a.override_redirect = True;
      window.emplace(dpy, XCreateWindow(dpy, root_, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWBackPixmap | CWOverrideRedirect, &a));
      if (!Redirect(dpy, window->get())) return false;
      XMapWindow(dpy, window->get());
      XSync(dpy, False);  // mapped: the server has painted its background into the window's pixmap
      source = window->get();
    }
    copy_ = XCreatePixmap(dpy, root_, w, h, depth_);
    {
      ScopedGc gc(dpy, copy_);
      XCopyArea(dpy, source, copy_, gc.get(), 0, 0, w, h, 0, 0);
    }
    window.reset();
    return !trap.Failed();
  }

  DisplayPtr dpy_;
  std::string name_;
  Window root_ = 0;
  unsigned depth_ = 0, width_ = 0, height_ = 0;
  Atom atoms_[kPropertyCount] = {};
  Pixmap copy_ = None;                                 // ours
  std::optional<Pixmap> properties_[kPropertyCount];  // other programs': never freed here
};

// What is hidden now, on each kind of screen.
struct Hidden {
  std::mutex mutex;
  std::unique_ptr<DesktopBackground> desktop;
  std::unique_ptr<X11HiddenPicture> x11;
  std::weak_ptr<Screen> virtualDesktop;
  std::vector<BYTE> pixels;  // the virtual desktop's, top down
};

Hidden& State() {
  static Hidden* state = new Hidden;  // used by protocol threads until the process ends
  return *state;
}

COLORREF SolidColour() { return GetSysColor(COLOR_BACKGROUND); }

// The user's state folder: this process's root folder, or, while a thread of root acts for a
// user, that user's own (~/.local/state/halvek).
std::string StateFolder() {
  const std::uint32_t user = sys::FsUid();
  if (user == static_cast<std::uint32_t>(geteuid())) return sys::RootPath();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(static_cast<uid_t>(user), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || pw.pw_dir[0] != '/')
    return {};
  return std::string(pw.pw_dir) + "/.local/state/halvek";
}
constexpr const char* kKeptName = "hidden-wallpaper.json";
constexpr std::size_t kMaxKept = 1 << 20;

// Owner-only: the file holds the user's desktop settings.
void Keep(const detail::DesktopBackground& background) {
  const std::string folder = StateFolder();
  if (folder.empty() || sys::EnsureFolder(folder, 0700) != 0) return;
  sys::WriteFileAtomic(folder, kKeptName, background.Saved(), 0600);
}
void Forget() {
  const std::string folder = StateFolder();
  if (!folder.empty()) std::remove((folder + "/" + kKeptName).c_str());
}

bool RestoreX11(Hidden& state) {
  bool ok = true;
  if (state.desktop) {
    ok = state.desktop->PutBack();
    if (ok) Forget();
  }
  state.desktop.reset();
  if (state.x11 && !state.x11->Replaced()) ok = state.x11->PutBack();  // else the new picture stays
  state.x11.reset();
  return ok;
}

void RestoreVirtualDesktop(Hidden& state) {
  if (auto screen = state.virtualDesktop.lock()) {
    auto& desktop = static_cast<VirtualDesktop&>(*screen);
    const ScreenFormat f = desktop.Format();
    const std::size_t bytes = f.bitsPerPixel / 8u;
    const std::size_t stride = std::size_t(f.width) * bytes;
    if (state.pixels.size() == stride * std::size_t(f.height)) {
      const std::vector<BYTE>& pixels = state.pixels;
      desktop.PaintArea(RECT{0, 0, f.width, f.height}, [&](LONG x, LONG y) {
        const BYTE* p = pixels.data() + std::size_t(y) * stride + std::size_t(x) * bytes;
        DWORD v = 0;
        for (std::size_t i = 0; i < bytes; ++i) v |= DWORD{p[i]} << (8 * i);
        return v;
      });
    }
  }
  state.virtualDesktop.reset();
  state.pixels.clear();
}

// Hiding again keeps the picture taken first, unless a new one was published meanwhile.
bool HideOnX11(Hidden& state, x11::X11Screen& screen) {
  if (!state.desktop && !state.x11) {
    state.desktop = DesktopBackground::ShowSolid(SolidColour());
    if (state.desktop) Keep(*state.desktop);
  }
  if (state.desktop) return true;
  if (state.x11 && (state.x11->Replaced() || state.x11->DisplayName() != screen.DisplayName())) RestoreX11(state);
  if (!state.x11) state.x11 = X11HiddenPicture::Take(screen.DisplayName());
  return state.x11 && state.x11->ShowSolid(SolidColour());
}

bool HideOnVirtualDesktop(Hidden& state, const std::shared_ptr<Screen>& screen, VirtualDesktop& desktop) {
  if (state.virtualDesktop.lock() != screen) {
    RestoreVirtualDesktop(state);
    state.virtualDesktop = screen;
    state.pixels = desktop.Pixels();
  }
  const ScreenFormat f = desktop.Format();
  desktop.FillRect(RECT{0, 0, f.width, f.height}, desktop.PixelOf(SolidColour()));
  return true;
}

bool Restore(Hidden& state) {
  const bool ok = RestoreX11(state);
  RestoreVirtualDesktop(state);
  return ok;
}

}  // namespace

bool PutBackKeptWallpaper() {
  const std::string folder = StateFolder();
  if (folder.empty()) return false;
  std::string saved;
  if (sys::ReadFileBounded(folder + "/" + kKeptName, kMaxKept, saved) != 0) return false;
  Hidden& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.desktop) return false;  // hidden by this process: put back by its own restore
  std::unique_ptr<DesktopBackground> kept = DesktopBackground::FromSaved(saved);
  // Kept for the next start while the desktop's settings cannot be reached.
  if (!kept || !kept->PutBack()) return false;
  Forget();
  return true;
}

BOOL WallpaperParameter(UINT action, UINT, void* pvParam, UINT) {
  const char* file = static_cast<const char*>(pvParam);
  const bool hide = file != nullptr && file != reinterpret_cast<const char*>(-1) && file[0] == '\0';
  const bool restore = file == reinterpret_cast<const char*>(-1);
  if (action != SPI_SETDESKWALLPAPER || (!hide && !restore)) {
    // A picture from a file is not offered.
    SetLastError(file == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  Hidden& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  bool ok = false;
  if (restore) {
    ok = Restore(state);
  } else {
    const std::shared_ptr<Screen> screen = CurrentScreen();
    if (auto* x = dynamic_cast<x11::X11Screen*>(screen.get()))
      ok = HideOnX11(state, *x);
    else if (auto* v = dynamic_cast<VirtualDesktop*>(screen.get()))
      ok = HideOnVirtualDesktop(state, screen, *v);
  }
  if (!ok) SetLastError(ERROR_GEN_FAILURE);
  return ok ? TRUE : FALSE;
}

}  // namespace win::detail
