// The tray icon in a real XEmbed tray (trayer) on an Xvfb display of its own: it docks with its
// tip and picture, takes clicks made by XTest, follows a changed icon, and docks with a tray that
// starts later or again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Cursor.h"
#include "win/ui/Tray.h"

namespace {

using namespace win;
using uitest::Eventually;

constexpr UINT kCallback = WM_USER + 1;
constexpr UINT kIconId = 103;
constexpr COLORREF kRed = RGB(220, 0, 0), kBlue = RGB(0, 0, 220);

// A 16 × 16 icon of one colour with a transparent top-left quarter.
HICON SolidIcon(COLORREF colour) {
  std::vector<DWORD> argb(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      argb[y * 16 + x] = (x < 8 && y < 8) ? 0u
                                          : 0xFF000000u | (DWORD{GetRValue(colour)} << 16) |
                                                (DWORD{GetGValue(colour)} << 8) | GetBValue(colour);
  return CreateCursorFromImage(CursorFromArgb(16, 16, POINT{0, 0}, std::move(argb)));
}

class XEmbedTrayTest : public uitest::DisplayFixture {
 protected:
  void SetUp() override {
    // The X tray alone: never the session bus of the person running the tests.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus != nullptr) savedBus_ = bus;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!Begin(false)) {
      if (skipped_) GTEST_SKIP() << "Xvfb is not installed";
      FAIL() << "the display did not start";
    }
    owner_ = std::make_unique<uitest::LoopThread>([this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
      if (message == kCallback) {
        std::lock_guard<std::mutex> guard(lock_);
        clicks_.emplace_back(static_cast<UINT>(wParam), static_cast<UINT>(lParam));
        return LRESULT{0};
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    });
    red_ = SolidIcon(kRed);
    blue_ = SolidIcon(kBlue);
  }
  void TearDown() override {
    StopDesktopTray();
    if (owner_) {
      NOTIFYICONDATA data;
      data.hWnd = owner_->hwnd();
      data.uID = kIconId;
      Shell_NotifyIcon(NIM_DELETE, &data);
    }
    owner_.reset();
    tray_.reset();
    if (red_) DestroyCursor(red_);
    if (blue_) DestroyCursor(blue_);
    uitest::DisplayFixture::TearDown();
    if (!savedBus_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_.c_str(), 1);
  }

  void StartTrayer() {
    tray_ = std::make_unique<peers::Process>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height",
                                 "32", "--transparent", "false", "--tint", "0x808080", "--SetDockType", "true"},
        xvfb_->Env());
    ASSERT_TRUE(Eventually([&] { return TrayOwner() != 0; })) << "trayer took no tray selection";
  }
  Window TrayOwner() { return XGetSelectionOwner(dpy_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False)); }

  BOOL Add(HICON icon, const char* tip, DWORD message = NIM_ADD) {
    NOTIFYICONDATA data;
    data.hWnd = owner_->hwnd();
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kCallback;
    data.hIcon = icon;
    std::snprintf(data.szTip, sizeof data.szTip, "%s", tip);
    return Shell_NotifyIcon(message, &data);
  }

  std::string NameOf(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), 0, 256, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr)
      name.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return name;
  }
  bool Embeddable(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom info = XInternAtom(dpy_, "_XEMBED_INFO", False);
    const bool has = XGetWindowProperty(dpy_, w, info, 0, 2, False, info, &type, &format, &count, &after, &data) ==
                         Success && count == 2;
    if (data) XFree(data);
    return has;
  }

  // Our icon window inside the tray (not on the root), viewable; 0 while there is none.
  Window DockedIcon() {
    std::vector<Window> todo{Root()};
    for (std::size_t i = 0; i < todo.size() && i < 4096; ++i) {
      Window rootReturn = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(dpy_, todo[i], &rootReturn, &parent, &children, &n)) continue;
      for (unsigned int c = 0; c < n; ++c) {
        const Window w = children[c];
        if (todo[i] != Root() && Embeddable(w)) {
          XWindowAttributes a;
          const bool shown = XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
          XFree(children);
          return shown ? w : 0;
        }
        todo.push_back(w);
      }
      if (children) XFree(children);
    }
    return 0;
  }

  // An icon window left on the root as a window of its own.
  bool IconOnRoot() {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, Root(), &rootReturn, &parent, &children, &n)) return false;
    bool found = false;
    for (unsigned int c = 0; c < n && !found; ++c) found = Embeddable(children[c]);
    if (children) XFree(children);
    return found;
  }

  // The colour on the screen at a point of the window (its lower right part holds the icon's
  // opaque colour, its upper left the tray's background).
  unsigned long PixelAt(Window w, int fx, int fy) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return ~0ul;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, Root(), a.width * fx / 4, a.height * fy / 4, &x, &y, &child);
    XImage* image = XGetImage(dpy_, Root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }
  static unsigned long Rgb(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

  POINT CentreOnRoot(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(dpy_, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, Root(), a.width * 3 / 4, a.height * 3 / 4, &x, &y, &child);
    return POINT{x, y};
  }

  bool Clicked(std::pair<UINT, UINT> click) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(clicks_.begin(), clicks_.end(), click) != clicks_.end();
  }
  void ClearClicks() {
    std::lock_guard<std::mutex> guard(lock_);
    clicks_.clear();
  }

  std::string savedBus_;
  std::unique_ptr<uitest::LoopThread> owner_;
  std::unique_ptr<peers::Process> tray_;
  HICON red_ = nullptr, blue_ = nullptr;
  std::mutex lock_;
  std::vector<std::pair<UINT, UINT>> clicks_;  // guarded by lock_: (id, mouse message)
};

TEST_F(XEmbedTrayTest, TheIconDocksWithItsTipAndPictureAndTakesClicks) {
  StartTrayer();
  ASSERT_TRUE(StartDesktopTray(xvfb_->display()));
  ASSERT_TRUE(Add(red_, "Halvek Remote - Not listening"));
  Window icon = 0;
  ASSERT_TRUE(Eventually([&] { return (icon = DockedIcon()) != 0; })) << "no icon in the tray";
  EXPECT_EQ(NameOf(icon), "Halvek Remote - Not listening");
  ASSERT_TRUE(Eventually([&] { return PixelAt(icon, 3, 3) == Rgb(kRed); }));
  EXPECT_NE(PixelAt(icon, 1, 1), Rgb(kRed)) << "the transparent part shows the tray";

  const POINT at = CentreOnRoot(icon);
  Xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)});
  Xdotool({"click", "1"});
  EXPECT_TRUE(Eventually([&] { return Clicked({kIconId, WM_LBUTTONUP}); }));
  EXPECT_TRUE(Clicked({kIconId, WM_LBUTTONDOWN}));
  EXPECT_FALSE(Clicked({kIconId, WM_RBUTTONUP}));
  ClearClicks();
  Xdotool({"click", "3"});
  EXPECT_TRUE(Eventually([&] { return Clicked({kIconId, WM_RBUTTONUP}); }));
  EXPECT_FALSE(Clicked({kIconId, WM_LBUTTONUP}));

  // A changed icon and tip show in the same window.
  ASSERT_TRUE(Add(blue_, "Halvek Remote - 10.0.0.1", NIM_MODIFY));
  EXPECT_TRUE(Eventually([&] { return PixelAt(icon, 3, 3) == Rgb(kBlue); }));
  EXPECT_TRUE(Eventually([&] { return NameOf(icon) == "Halvek Remote - 10.0.0.1"; }));

  // Deleted, it leaves the tray.
  NOTIFYICONDATA data;
  data.hWnd = owner_->hwnd();
  data.uID = kIconId;
  ASSERT_TRUE(Shell_NotifyIcon(NIM_DELETE, &data));
  EXPECT_TRUE(Eventually([&] { return DockedIcon() == 0; }));
}

TEST_F(XEmbedTrayTest, ATrayStartedLaterOrAgainGetsTheIcon) {
  ASSERT_TRUE(Add(red_, "Halvek Remote"));  // before the desktop's tray is reached, as at start-up
  ASSERT_TRUE(StartDesktopTray(xvfb_->display()));
  StartTrayer();
  Window icon = 0;
  ASSERT_TRUE(Eventually([&] { return (icon = DockedIcon()) != 0; })) << "no icon in the later tray";
  EXPECT_TRUE(Eventually([&] { return PixelAt(icon, 3, 3) == Rgb(kRed); }));

  // The tray ends and starts again (a panel restarted): the icon docks again, and no window of
  // it is left on the root meanwhile.
  tray_->Stop();
  tray_.reset();
  ASSERT_TRUE(Eventually([&] { return TrayOwner() == 0; }));
  EXPECT_TRUE(Eventually([&] { return !IconOnRoot(); }));
  StartTrayer();
  ASSERT_TRUE(Eventually([&] { return (icon = DockedIcon()) != 0; })) << "no icon in the restarted tray";
  EXPECT_EQ(NameOf(icon), "Halvek Remote");
  EXPECT_TRUE(Eventually([&] { return PixelAt(icon, 3, 3) == Rgb(kRed); }));
}

}  // namespace
