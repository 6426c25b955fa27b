// The local-input block of the X11 backend: every physical keyboard and pointer grabbed through
// XInput2 by a connection of its own, so their events reach only that connection while the XTest
// devices that carry our injected input stay free; Ctrl+Alt+Del on a grabbed keyboard ends it. The
// same chord, watched in the physical keyboards' raw events, lights monitors that blanking darkened.
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "win/display/X11Display.h"

namespace win::x11 {
namespace {

// A device of the person at the machine: a slave (attached or floating) that is not an XTest device.
bool IsPhysical(int use, const char* name) {
  if (use != XISlavePointer && use != XISlaveKeyboard && use != XIFloatingSlave) return false;
  return name == nullptr || std::strstr(name, "XTEST") == nullptr;
}

// Follows one key of the local keyboards in down; true when it completes Ctrl+Alt+Del.
bool CompletesChord(Display* dpy, std::array<bool, 256>& down, int keycode, bool press) {
  if (keycode < 0 || keycode > 255) return false;
  down[static_cast<std::size_t>(keycode)] = press;
  if (!press) return false;
  const KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0);
  if (sym != XK_Delete && sym != XK_KP_Delete && sym != XK_KP_Decimal) return false;
  bool control = false, alt = false;
  for (int code = 8; code < 256; ++code) {
    if (!down[static_cast<std::size_t>(code)]) continue;
    const KeySym held = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, 0);
    control = control || held == XK_Control_L || held == XK_Control_R;
    alt = alt || held == XK_Alt_L || held == XK_Alt_R || held == XK_Meta_L || held == XK_Meta_R;
  }
  return control && alt;
}

void Wake(const int (&wake)[2]) {
  const char byte = 1;
  while (write(wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

enum class LoopEnd { kDone, kWoken, kGone };

// Hands each XInput event of the connection to done(cookie) until it returns true; ends early when
// the wake pipe is written or the connection fails.
template <typename Done>
LoopEnd RunXInputLoop(Display* dpy, int opcode, int wake, Done done) {
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(dpy, cookie)) continue;
      const bool stop = done(cookie);
      XFreeEventData(dpy, cookie);
      if (stop) return LoopEnd::kDone;
    }
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) break;
  }
  return fds[1].revents != 0 ? LoopEnd::kWoken : LoopEnd::kGone;
}

}  // namespace

bool IsPhysicalDevice(Display* dpy, int id) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, id, &n);
  const bool physical = info != nullptr && n == 1 && IsPhysical(info[0].use, info[0].name);
  if (info != nullptr) XIFreeDeviceInfo(info);
  return physical;
}

std::unique_ptr<InputGrab> InputGrab::Start(const std::string& display) {
  Display* dpy = OpenDisplay(display);
  if (dpy == nullptr) return nullptr;
  std::unique_ptr<InputGrab> grab(new InputGrab(dpy));
  int event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &grab->opcode_, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success || major < 2)
    return nullptr;
  // Devices plugged in while the block holds are grabbed as they come.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  if (info == nullptr) return nullptr;
  bool all = true;
  for (int i = 0; i < n && all; ++i)
    if (IsPhysical(info[i].use, info[i].name) && info[i].enabled) all = grab->GrabDevice(info[i].deviceid);
  XIFreeDeviceInfo(info);
  if (!all || pipe2(grab->wake_, O_CLOEXEC) != 0) return nullptr;  // the destructor lets go of the rest
  grab->held_ = true;
  grab->thread_ = std::thread([g = grab.get()] { g->Run(); });
  return grab;
}

InputGrab::~InputGrab() {
  if (thread_.joinable()) {
    Wake(wake_);
    thread_.join();
  }
  UngrabAll();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  ForgetErrors(dpy_);
  XCloseDisplay(dpy_);
}

bool InputGrab::GrabDevice(int id) {
  // Keys are what the grab watches; the pointer's events only need a mask to be taken at all.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_KeyRelease);
  XISetMask(bits, XI_ButtonPress);
  XIEventMask mask{id, static_cast<int>(sizeof bits), bits};
  ErrorTrap trap(dpy_);
  const Status status = XIGrabDevice(dpy_, id, DefaultRootWindow(dpy_), CurrentTime, None, XIGrabModeAsync,
                                     XIGrabModeAsync, False, &mask);
  if (status != GrabSuccess || trap.Failed()) return false;
  grabbed_.push_back(id);
  return true;
}

void InputGrab::UngrabAll() {
  for (int id : grabbed_) XIUngrabDevice(dpy_, id, CurrentTime);
  grabbed_.clear();
  XSync(dpy_, False);
}

void InputGrab::GrabAdded(XGenericEventCookie* cookie) {
  const auto* e = static_cast<XIHierarchyEvent*>(cookie->data);
  for (int i = 0; i < e->num_info; ++i) {
    const XIHierarchyInfo& d = e->info[i];
    if (!(d.flags & (XISlaveAdded | XIDeviceEnabled)) || !d.enabled) continue;
    if (std::find(grabbed_.begin(), grabbed_.end(), d.deviceid) != grabbed_.end()) continue;
    if (IsPhysicalDevice(dpy_, d.deviceid)) GrabDevice(d.deviceid);
  }
}

bool InputGrab::IsEscape(XGenericEventCookie* cookie) {
  const auto* e = static_cast<XIDeviceEvent*>(cookie->data);
  return CompletesChord(dpy_, down_, e->detail, cookie->evtype == XI_KeyPress);
}

void InputGrab::Run() {
  const LoopEnd end = RunXInputLoop(dpy_, opcode_, wake_[0], [this](XGenericEventCookie* cookie) {
    if (cookie->evtype == XI_HierarchyChanged)
      GrabAdded(cookie);
    else if (cookie->evtype == XI_KeyPress || cookie->evtype == XI_KeyRelease)
      return IsEscape(cookie);
    return false;
  });
  if (end == LoopEnd::kDone) {
    UngrabAll();
    held_ = false;
  } else if (end == LoopEnd::kGone) {
    held_ = false;  // the connection went: the server has let go
  }
}

std::unique_ptr<ChordWatch> ChordWatch::Start(const std::string& display, std::vector<GammaRamp> lit) {
  Display* dpy = OpenDisplay(display);
  if (dpy == nullptr) return nullptr;
  std::unique_ptr<ChordWatch> watch(new ChordWatch(dpy, std::move(lit)));
  // Raw events reach the root window whatever grabs hold from XInput 2.1 on.
  int event = 0, error = 0, major = 2, minor = 1;
  if (!XQueryExtension(dpy, "XInputExtension", &watch->opcode_, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
    return nullptr;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  ErrorTrap trap(dpy);
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  if (trap.Failed() || pipe2(watch->wake_, O_CLOEXEC) != 0) return nullptr;
  watch->thread_ = std::thread([w = watch.get()] { w->Run(); });
  return watch;
}

ChordWatch::~ChordWatch() {
  if (thread_.joinable()) {
    Wake(wake_);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  ForgetErrors(dpy_);
  XCloseDisplay(dpy_);
}

void ChordWatch::Run() {
  const LoopEnd end = RunXInputLoop(dpy_, opcode_, wake_[0], [this](XGenericEventCookie* cookie) {
    if (cookie->evtype != XI_RawKeyPress && cookie->evtype != XI_RawKeyRelease) return false;
    const auto* e = static_cast<XIRawEvent*>(cookie->data);
    // Injected keys (the XTest devices) are the technician's, not the person's.
    return IsPhysicalDevice(dpy_, e->sourceid) &&
           CompletesChord(dpy_, down_, e->detail, cookie->evtype == XI_RawKeyPress);
  });
  if (end == LoopEnd::kDone) {
    SetGammaRamps(dpy_, lit_);
    seen_ = true;
  }
}

bool X11Screen::BlockPhysicalInput(bool on) {
  std::lock_guard<std::mutex> lock(grabMutex_);
  if (!on) {
    grab_.reset();
    return true;
  }
  if (grab_ && grab_->Held()) return true;
  grab_.reset();
  {
    // The grab's connection is a new one; a screen whose own connection may not use the input
    // extension (an untrusted client) does not get it by the back door.
    std::lock_guard<std::mutex> screen(mutex_);
    int opcode = 0, event = 0, error = 0;
    if (DisplayLost() || !XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error)) return false;
  }
  grab_ = InputGrab::Start(name_);
  return grab_ != nullptr;
}

bool X11Screen::PhysicalInputBlocked() {
  std::lock_guard<std::mutex> lock(grabMutex_);
  return grab_ && grab_->Held();
}

}  // namespace win::x11
