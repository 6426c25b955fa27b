// Painting and moving on the X displays of the viewer's standard-server tests.
#include "tests/peers/viewer_displays.h"

#include <gtest/gtest.h>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace viewertest {

bool HavePrograms(const std::vector<const char*>& programs) {
  for (const char* p : programs)
    if (peers::FindProgram(p).empty()) return false;
  return true;
}

void Paint(const std::vector<std::string>& env, const char* picture) {
  const peers::RunResult r = peers::Run({peers::PaintProgram(), picture}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

void CopyArea(const std::string& display, int x, int y, int w, int h, int dx, int dy) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  XGCValues values;
  values.subwindow_mode = IncludeInferiors;
  GC gc = XCreateGC(d, root, GCSubwindowMode, &values);
  XCopyArea(d, root, root, gc, x, y, unsigned(w), unsigned(h), dx, dy);
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace viewertest
