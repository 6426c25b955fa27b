// Tests of the layer's windows on an Xvfb display of the test's own, with openbox or without a
// window manager, driven by xdotool: the shared fixture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/unit/win/display/XvfbFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/X11Presenter.h"
#include "win/gdi/Bitmap.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MenuWindow.h"
#include "win/ui/WindowFrame.h"
#include "win/ui/WindowGeometry.h"
#include "tests/support/XWindowProperty.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace uitest {

using namespace win;
using namespace std::chrono_literals;

inline bool Eventually(const std::function<bool()>& condition, int tries = 800) {
  for (int i = 0; i < tries; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A modal dialog of a template run on a thread of its own; its end (by the test, or at last by
// EndDialog here) is waited for when it goes.
class DialogThread {
 public:
  DialogThread(const DialogTemplate& dialog, DLGPROC proc, std::string caption) : caption_(std::move(caption)) {
    thread_ = std::thread([this, &dialog, proc] {
      result_ = DialogBoxIndirectParam(dialog, nullptr, proc, 0);
      done_ = true;
    });
  }
  ~DialogThread() {
    Eventually([this] {
      if (done_) return true;
      if (HWND box = FindWindow(kDialogClass, caption_.c_str())) EndDialog(box, 0);
      return false;
    });
    if (thread_.joinable()) thread_.join();
  }
  DialogThread(const DialogThread&) = delete;
  DialogThread& operator=(const DialogThread&) = delete;

  bool Done() const { return done_; }
  INT_PTR Result() const { return result_; }

 private:
  std::string caption_;
  std::atomic<INT_PTR> result_{-1};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class DisplayFixture : public displaytest::XvfbTest {
 protected:
  bool Begin(bool withManager, int width = 640, int height = 480) {
    if (!Start(width, height, 24)) return false;
    if (withManager) {
      manager_ = std::make_unique<peers::Process>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb_->Env());
      if (!Eventually([&] { return ManagerRuns(); })) return false;
    }
    unsetenv("HALVEK_HEADLESS");
    RegisterControlClasses();
    return StartPresenter(xvfb_->display());
  }
  void TearDown() override {
    dialogThread_.reset();
    StopPresenter();
    manager_.reset();
    XvfbTest::TearDown();
  }

  // A dialog of the template run on a thread of its own; the dialog once it is on the screen.
  HWND RunDialog(const DialogTemplate& dialog, DLGPROC proc, const char* caption) {
    dialogThread_ = std::make_unique<DialogThread>(dialog, proc, caption);
    return Shown(caption);
  }

  bool RootHas(const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(dpy_, Root(), XInternAtom(dpy_, name, False), 0, 1, False, AnyPropertyType,
                                          &type, &format, &count, &after, &data) == Success &&
                       count >= 1;
    if (data) XFree(data);
    return found;
  }
  // A 32-bit property of the window (atoms, cardinals), empty where it has none.
  std::vector<long> Property(Window w, const char* name, Atom type = AnyPropertyType) {
    return testsupport::WindowProperty32(dpy_, w, name, type);
  }
  // The X window's place on the root, through a window manager's reparenting.
  RECT OnRoot(Window w) {
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child;
    XGetWindowAttributes(dpy_, w, &a);
    XTranslateCoordinates(dpy_, w, Root(), 0, 0, &x, &y, &child);
    return RECT{x, y, x + a.width, y + a.height};
  }
  // Openbox has finished starting once it published the work area.
  bool ManagerRuns() { return RootHas("_NET_SUPPORTING_WM_CHECK") && RootHas("_NET_WORKAREA"); }

  void Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const peers::RunResult r = peers::Run(argv, xvfb_->Env(), 10000ms);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // The box with the caption, once it is on the screen with the keyboard focus and drawn there as
  // the layer draws it.
  HWND Shown(const char* caption) {
    HWND box = nullptr;
    if (!Eventually([&] { return (box = FindWindow(kDialogClass, caption)) != nullptr; })) return nullptr;
    return OnScreen(box, caption) ? box : nullptr;
  }

  // True once the window is on the screen with the keyboard focus and drawn there as the layer
  // draws it; a failure names what it lacked.
  bool OnScreen(HWND box, const char* caption) {
    const char* missing = "";
    const bool onScreen = Eventually([&] {
      const Window xwin = PresenterXWindow(box);
      XWindowAttributes a;
      missing = "a mapped X window";
      if (xwin == 0 || !XGetWindowAttributes(dpy_, xwin, &a) || a.map_state != IsViewable) return false;
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(dpy_, &focus, &revert);
      missing = "the keyboard focus";
      if (focus != xwin) return false;
      missing = "its picture on the screen";
      return ScreenMatchesPicture(box);
    });
    if (!onScreen) ADD_FAILURE() << "\"" << caption << "\" never had " << missing;
    return onScreen;
  }

  // The screen under the box holds the box's picture, pixel for pixel.
  bool ScreenMatchesPicture(HWND box) {
    RECT r;
    std::shared_ptr<Bitmap> picture = detail::ComposeWindow(box);
    if (!picture || !GetLayerWindowRect(box, &r)) return false;
    const int w = picture->Width(), h = picture->Height();
    if (w != r.right - r.left || h != r.bottom - r.top) return false;
    XImage* image = XGetImage(dpy_, Root(), r.left, r.top, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              AllPlanes, ZPixmap);
    if (!image) return false;
    bool same = true, painted = false;  // a window not painted yet is all black
    for (int y = 0; y < h && same; y += 2)
      for (int x = 0; x < w && same; x += 2) {
        const COLORREF c = picture->GetPixel(x, y);
        const unsigned long expected = (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
        same = (XGetPixel(image, x, y) & 0xFFFFFF) == expected;
        painted = painted || expected != 0;
      }
    XDestroyImage(image);
    return same && painted;
  }

  // The shown levels of the open popup menus.
  static std::vector<HWND> MenuLevels() { return WindowsOfClass(detail::kMenuClass, true); }

  // The first level of the open menu once its X window is mapped over everything (no window
  // manager's frame) and drawn there as the layer draws it; with `alone`, only while it is the one
  // level open. Null when it does not come.
  HWND MenuShown(bool alone) {
    HWND level = nullptr;
    const bool shown = Eventually([&] {
      const std::vector<HWND> levels = MenuLevels();
      if (levels.empty() || (alone && levels.size() != 1)) return false;
      level = levels.front();
      XWindowAttributes a;
      const Window xwin = PresenterXWindow(level);
      return xwin != 0 && XGetWindowAttributes(dpy_, xwin, &a) && a.map_state == IsViewable && a.override_redirect &&
             ScreenMatchesPicture(level);
    });
    return shown ? level : nullptr;
  }

  // The centre of a child in screen coordinates.
  POINT CentreOf(HWND child) {
    RECT r;
    GetLayerWindowRect(child, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }

  void MoveTo(POINT p) { Xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y)}); }

  // The screen's pixel (0xRRGGBB) at a point of the root window.
  unsigned long PixelAt(POINT p) {
    XImage* image = XGetImage(dpy_, Root(), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFF;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }

  void Click(POINT at) {
    Xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)});
    Xdotool({"click", "1"});
  }

  std::unique_ptr<peers::Process> manager_;
  std::unique_ptr<DialogThread> dialogThread_;
};

}  // namespace uitest
