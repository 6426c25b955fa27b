// The program runs without a shell and is waited for a bounded time; its window lives on an X
// connection of its own.
#include "win/display/XdgScreenSaver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "win/display/X11Display.h"
#include "win/sys/Process.h"

namespace win::detail {
namespace {

// Holds off the screen saver by running an external program against a tiny window, with one
// process-wide record of the display connection and window kept behind a mutex. A non-null
// connection marks a held suspension. If creating the window or running the program fails, the
// record is emptied, so a later call starts afresh. The mutex stays held while the program runs,
// so other callers may wait too.
constexpr DWORD kWaitMs = 5000;

struct Suspension {
  std::mutex lock;
  Display* dpy = nullptr;  // owned while suspended
  Window window = 0;
};

Suspension& State() {
  // Never freed, so the mutex outlives static destruction at exit.
  static Suspension* state = new Suspension;
  return *state;
}

bool Run(const char* verb, Window window) {
  char id[32];
  // At most 2 + 16 digits and the terminator, 19 bytes.
  std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(window));
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  ProcessStart start;
  start.program = "xdg-screensaver";
  start.args = {verb, id};
  start.stdinFd = start.stdoutFd = start.stderrFd = devNull;
  Process program;
  const DWORD rc = program.Start(start);
  if (devNull >= 0) close(devNull);
  if (rc != ERROR_SUCCESS) return false;
  DWORD code = 1;
  if (program.Wait(kWaitMs) != WAIT_OBJECT_0) {
    program.Terminate(1);
    return false;
  }
  return program.GetExitCode(&code) && code == 0;
}

void Close(Suspension& s) {
  XDestroyWindow(s.dpy, s.window);
  XCloseDisplay(s.dpy);
  x11::ForgetErrors(s.dpy);
  s.dpy = nullptr;
  s.window = 0;
}

}  // namespace

bool SuspendWithXdgScreenSaver(const std::string& displayName) {
  Suspension& s = State();
  std::lock_guard g(s.lock);
  if (s.dpy != nullptr) return true;
  s.dpy = x11::OpenDisplay(displayName);
  if (s.dpy == nullptr) return false;
  XSetWindowAttributes a{};
  s.window = XCreateWindow(s.dpy, DefaultRootWindow(s.dpy), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &a);
  // Xlib buffers requests; this round trip makes the window exist on the server before another
  // client is given its id.
  XSync(s.dpy, False);
  if (s.window == 0 || !Run("suspend", s.window)) {
    Close(s);
    return false;
  }
  return true;
}

bool XdgScreenSaverSuspended() {
  Suspension& s = State();
  std::lock_guard g(s.lock);
  return s.dpy != nullptr;
}

void ResumeXdgScreenSaver() {
  Suspension& s = State();
  std::lock_guard g(s.lock);
  if (s.dpy == nullptr) return;
  Run("resume", s.window);
  Close(s);  // the window's end also ends a suspension the resume missed
}

}  // namespace win::detail
