// The screen saver's on/off switch. On X, where the desktop runs a screen saver service on the
// session bus, off is an inhibit held there (the desktops' lockers and idle timers honour it, and
// it ends with the process); else, where xdg-screensaver is installed, its suspend. Otherwise it is
// the X server's own saver: off is a time-out of 0, and
// on again brings back the values it had before this process switched it off (the server's
// defaults when it was off already). On the virtual desktop the switch is only recorded.
#include <mutex>
#include <optional>
#include <string>

#include "win/core/LastError.h"
#include "win/display/DesktopSaver.h"
#include "win/display/XdgScreenSaver.h"
#include "win/display/SystemParameters.h"
#include "win/display/X11Display.h"

namespace win::detail {
namespace {

struct SaverValues {
  int timeout = 0, interval = 0, preferBlanking = 0, allowExposures = 0;
};

struct SaverState {
  std::mutex lock;
  bool virtualActive = true;            // the virtual desktop's recorded switch
  std::optional<SaverValues> previous;  // X: the values before we switched it off
};

SaverState& State() {
  static SaverState* state = new SaverState;
  return *state;
}

// The X display of the current screen, opened for this call only; null for the virtual desktop.
class SaverDisplay {
 public:
  SaverDisplay() {
    std::shared_ptr<Screen> screen = CurrentScreen();
    if (auto* x = dynamic_cast<x11::X11Screen*>(screen.get())) {
      isX_ = true;
      name_ = x->DisplayName();
      dpy_ = x11::OpenDisplay(name_);
    }
  }
  ~SaverDisplay() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  SaverDisplay(const SaverDisplay&) = delete;
  SaverDisplay& operator=(const SaverDisplay&) = delete;

  bool IsX() const { return isX_; }
  const std::string& Name() const { return name_; }
  Display* Get() const { return dpy_; }

  SaverValues Read() const {
    SaverValues v;
    XGetScreenSaver(dpy_, &v.timeout, &v.interval, &v.preferBlanking, &v.allowExposures);
    return v;
  }
  void Write(const SaverValues& v) const {
    XSetScreenSaver(dpy_, v.timeout, v.interval, v.preferBlanking, v.allowExposures);
    XSync(dpy_, False);
  }

 private:
  bool isX_ = false;
  std::string name_;
  Display* dpy_ = nullptr;
};

BOOL SetActive(bool on) {
  SaverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  SaverDisplay display;
  if (!display.IsX()) {
    s.virtualActive = on;
    return TRUE;
  }
  if (!display.Get()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!on && (InhibitDesktopSaver() || SuspendWithXdgScreenSaver(display.Name()))) return TRUE;
  if (on && DesktopSaverInhibited()) {
    UninhibitDesktopSaver();
    return TRUE;
  }
  if (on && XdgScreenSaverSuspended()) {
    ResumeXdgScreenSaver();
    return TRUE;
  }
  const SaverValues now = display.Read();
  if (!on) {
    if (now.timeout == 0) return TRUE;
    if (!s.previous) s.previous = now;
    SaverValues off = now;
    off.timeout = 0;
    display.Write(off);
    return TRUE;
  }
  if (s.previous) {
    display.Write(*s.previous);
    s.previous.reset();
  } else if (now.timeout == 0) {
    // -1 asks the server for its defaults.
    display.Write(SaverValues{-1, -1, DefaultBlanking, DefaultExposures});
  }
  return TRUE;
}

}  // namespace

BOOL ScreenSaverParameter(UINT action, UINT uiParam, void* pvParam, UINT /*winIni*/) {
  if (action == SPI_SETSCREENSAVEACTIVE) return SetActive(uiParam != FALSE);
  if (action != SPI_GETSCREENSAVEACTIVE || pvParam == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SaverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  SaverDisplay display;
  BOOL active = s.virtualActive ? TRUE : FALSE;
  if (display.IsX()) {
    if (!display.Get()) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    // The desktop's saver has idle timers of its own; it is off only while we hold it off.
    if (DesktopSaverInhibited() || XdgScreenSaverSuspended()) {
      active = FALSE;
    } else {
      active = DesktopSaverRuns() || display.Read().timeout != 0 ? TRUE : FALSE;
    }
  }
  *static_cast<BOOL*>(pvParam) = active;
  return TRUE;
}

}  // namespace win::detail
