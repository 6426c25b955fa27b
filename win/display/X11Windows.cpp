// The X11 backend's top-level windows: stacking order, titles, owning processes, the iconic state
// and the transient-for owner, read from the client window under a window manager's frame.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

#include "win/display/X11Display.h"

namespace win::x11 {
namespace {

// Answers questions about root-level windows by querying the X server afresh on each call. The ids
// handed out are the root's children, which under a reparenting window manager are frames, so most
// queries first go through ClientOf to reach the window that carries the application's properties.
// The methods that list windows or take an id lock mutex_ for their whole run; ClientOf and the
// free helpers don't lock and rely on the caller. Windows belong to other clients and can vanish
// between two requests, so reads run under an ErrorTrap and a failure becomes an empty or default
// answer.
constexpr unsigned kMaxWindows = 4096;   // top-level windows looked at
constexpr long kMaxTitleLongs = 256;     // 1024 bytes of a title
constexpr long kIconicState = 3;         // WM_STATE's IconicState
constexpr unsigned kMaxFrameChildren = 64;

// Gives the children in stacking order, bottom first. A window without children and one already
// destroyed both give an empty list.
std::vector<Window> ChildrenOf(Display* dpy, Window w) {
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  ErrorTrap trap(dpy);
  const Status ok = XQueryTree(dpy, w, &rootReturn, &parent, &children, &n);
  std::vector<Window> out;
  if (ok && !trap.Failed() && children) out.assign(children, children + n);
  if (children) XFree(children);
  return out;
}

// The first `want` 32-bit items of a property of the given type; empty when absent or gone.
std::vector<unsigned long> CardinalsOf(Display* dpy, Window w, Atom property, Atom type, long want) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(dpy);
  const int rc = XGetWindowProperty(dpy, w, property, 0, want, False, type, &actual, &format, &count, &after, &data);
  std::vector<unsigned long> out;
  if (rc == Success && !trap.Failed() && data && actual == type && format == 32) {
    // Xlib hands 32-bit items as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    // With 64-bit longs each item takes 8 bytes here although the property's format is 32, so the
    // data must be walked as longs, not as 32-bit integers.
    out.assign(items, items + std::min<unsigned long>(count, static_cast<unsigned long>(want)));
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

Atom X11Screen::AtomNamed(const char* name) { return XInternAtom(dpy_, name, False); }

// Searches breadth first for a window with WM_STATE: w itself, its children, then its
// grandchildren. When none has it, w comes back, so callers always have a window to query. Each
// test is a round trip to the server; the caps hold them to 1 + 64 + 64 = 129.
Window X11Screen::ClientOf(Window w) {
  const Atom wmState = AtomNamed("WM_STATE");
  auto hasState = [&](Window c) { return !CardinalsOf(dpy_, c, wmState, wmState, 1).empty(); };
  if (hasState(w)) return w;
  // A frame holds the client one or two levels down.
  std::vector<Window> level = ChildrenOf(dpy_, w);
  for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (std::size_t i = 0; i < level.size() && i < kMaxFrameChildren; ++i) {
      if (hasState(level[i])) return level[i];
      if (depth == 0) {
        std::vector<Window> more = ChildrenOf(dpy_, level[i]);
        // Only the first pass gathers another level; in the second, next stays empty and the loop
        // ends.
        next.insert(next.end(), more.begin(), more.begin() + std::min<std::size_t>(more.size(), kMaxFrameChildren));
      }
    }
    level.swap(next);
  }
  return w;
}

std::vector<std::uint64_t> X11Screen::TopLevelWindowIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return {};
  std::vector<Window> children = ChildrenOf(dpy_, root_);
  std::vector<std::uint64_t> out;
  // XQueryTree lists bottom to top.
  for (auto it = children.rbegin(); it != children.rend() && out.size() < kMaxWindows; ++it) out.push_back(*it);
  return out;
}

// Tries _NET_WM_NAME, then the older WM_NAME. A _NET_WM_NAME that is present but empty counts as
// an answer: the result is true with an empty title, and WM_NAME isn't read.
bool X11Screen::WindowTitleOf(std::uint64_t id, std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return false;
  const Window w = ClientOf(static_cast<Window>(id));
  title.clear();
  {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(dpy_);
    const Atom utf8 = AtomNamed("UTF8_STRING");
    // The length is in 32-bit units even for 8-bit data: 256 units are 1024 bytes.
    const int rc = XGetWindowProperty(dpy_, w, AtomNamed("_NET_WM_NAME"), 0, kMaxTitleLongs, False, utf8, &actual,
                                      &format, &count, &after, &data);
    const bool ok = rc == Success && !trap.Failed() && data && actual == utf8 && format == 8;
    if (ok) title.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), count));
    if (data) XFree(data);
    if (ok) return true;
  }
  XTextProperty text{};
  ErrorTrap trap(dpy_);
  const Status got = XGetWMName(dpy_, w, &text);
  if (trap.Failed() || !got || !text.value) {
    if (text.value) XFree(text.value);
    return false;
  }
  char** list = nullptr;
  int n = 0;
  // A positive result counts the characters that couldn't be converted, so >= Success accepts a
  // partly converted title; negative results fall to the raw bytes below.
  if (Xutf8TextPropertyToTextList(dpy_, &text, &list, &n) >= Success && list && n > 0 && list[0]) {
    title.assign(list[0], strnlen(list[0], kMaxTitleLongs * 4));
  } else {
    title.assign(reinterpret_cast<const char*>(text.value), std::min<std::size_t>(text.nitems, kMaxTitleLongs * 4));
  }
  if (list) XFreeStringList(list);
  XFree(text.value);
  return true;
}

// The number is what the client itself stored in _NET_WM_PID; 0 means it set none or is gone.
std::uint32_t X11Screen::WindowProcessOf(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return 0;
  const Window w = ClientOf(static_cast<Window>(id));
  const std::vector<unsigned long> pid = CardinalsOf(dpy_, w, AtomNamed("_NET_WM_PID"), XA_CARDINAL, 1);
  return pid.empty() ? 0 : static_cast<std::uint32_t>(pid[0]);
}

bool X11Screen::WindowIconic(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return false;
  const auto w = static_cast<Window>(id);
  if (w == root_) return false;
  XWindowAttributes attributes;
  ErrorTrap trap(dpy_);
  const Status ok = XGetWindowAttributes(dpy_, w, &attributes);
  if (!ok || trap.Failed()) return false;
  // The map state is that of the window passed in, WM_STATE that of its client. An unmapped window
  // counts as iconic without a look at WM_STATE, which decides for a frame that stays mapped.
  if (attributes.map_state == IsUnmapped) return true;
  const Atom wmState = AtomNamed("WM_STATE");
  const std::vector<unsigned long> state = CardinalsOf(dpy_, ClientOf(w), wmState, wmState, 1);
  return !state.empty() && static_cast<long>(state[0]) == kIconicState;
}

std::uint64_t X11Screen::WindowOwnerOf(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return 0;
  const auto w = static_cast<Window>(id);
  if (w == root_) return 0;
  Window owner = 0;
  ErrorTrap trap(dpy_);
  const Status ok = XGetTransientForHint(dpy_, ClientOf(w), &owner);
  if (trap.Failed() || !ok || owner == None || owner == root_) return 0;
  // The hint names another client's window, which may sit inside a frame, so it is turned into its
  // top-level window to be comparable with the listed ids. A result equal to w gives 0, so no
  // window is its own owner.
  const Window top = TopLevelOf(owner);
  return top == w ? 0 : top;
}

// Types other than dock and desktop are passed over; a window with neither, or with no type
// property, is normal.
int X11Screen::WindowTypeOf(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return kWindowTypeNormal;
  const auto w = static_cast<Window>(id);
  if (w == root_) return kWindowTypeNormal;
  constexpr long kMaxTypes = 16;
  const std::vector<unsigned long> types =
      CardinalsOf(dpy_, ClientOf(w), AtomNamed("_NET_WM_WINDOW_TYPE"), XA_ATOM, kMaxTypes);
  const Atom dock = AtomNamed("_NET_WM_WINDOW_TYPE_DOCK"), desktop = AtomNamed("_NET_WM_WINDOW_TYPE_DESKTOP");
  // The first type the window names that is known wins, as for a window manager.
  for (unsigned long t : types) {
    if (t == dock) return kWindowTypeDock;
    if (t == desktop) return kWindowTypeDesktop;
  }
  return kWindowTypeNormal;
}

bool X11Screen::ActivateWindow(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto frame = static_cast<Window>(id);
  if (frame == 0 || frame == root_) return false;
  const Window client = ClientOf(frame);
  XWindowAttributes attributes;
  ErrorTrap trap(dpy_);
  if (!XGetWindowAttributes(dpy_, client, &attributes) || trap.Failed()) return false;
  // A running window manager that follows EWMH sets this property on the root. It is then asked to
  // activate the client; otherwise the window is raised and focused directly.
  if (!CardinalsOf(dpy_, root_, AtomNamed("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 1).empty()) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = client;
    e.xclient.message_type = AtomNamed("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // for the person at the machine, as a pager asks
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else if (attributes.map_state == IsViewable) {
    XRaiseWindow(dpy_, frame);
    XSetInputFocus(dpy_, client, RevertToPointerRoot, CurrentTime);
  }
  // Errors arrive asynchronously; the sync brings in those of the requests above before the trap
  // is read. True means that the server reported no error, not that the window manager complied.
  XSync(dpy_, False);
  return !trap.Failed();
}

}  // namespace win::x11
