// The tray icon in a real XEmbed tray (trayer) on an Xvfb display of its own: it docks with its
// tip and picture, takes clicks made by XTest, follows a changed icon, docks with a tray that
// starts later or again (and the windows hear of that tray), and the layer's own balloon sits
// beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Cursor.h"
#include "win/ui/BalloonWindow.h"
#include "win/ui/RegisteredMessages.h"
#include "win/ui/Tray.h"

#include "tests/support/XEmbedTrayHost.h"

namespace {

using namespace win;
using uitest::Eventually;

constexpr UINT kCallback = WM_USER + 1;
constexpr UINT kShowBalloon = WM_USER + 2;  // to the owner: its balloon, shown on its thread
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
    taskbarCreated_ = RegisterWindowMessage("TaskbarCreated");
    owner_ = std::make_unique<uitest::LoopThread>([this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
      if (message == taskbarCreated_ && message != 0) {
        ++trayAnnounced_;
        return LRESULT{0};
      }
      if (message == kShowBalloon) {
        NOTIFYICONDATA data;
        data.hWnd = hwnd;
        data.uID = kIconId;
        data.uFlags = NIF_INFO;
        std::snprintf(data.szInfo, sizeof data.szInfo, "%s", "Click here");
        std::snprintf(data.szInfoTitle, sizeof data.szInfoTitle, "%s", "Halvek Remote");
        return static_cast<LRESULT>(Shell_NotifyIcon(NIM_MODIFY, &data));
      }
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

  void StartTrayer(const std::string& edge = "top", const std::string& align = "left") {
    tray_ = testsupport::StartTrayer(xvfb_->Env(), edge, align);
    ASSERT_TRUE(Eventually([&] { return TrayOwner() != 0; })) << "trayer took no tray selection";
  }
  Window TrayOwner() { return testsupport::TrayOwner(dpy_); }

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

  std::string NameOf(Window w) { return testsupport::NameOf(dpy_, w); }
  Window DockedIcon() { return testsupport::DockedIcon(dpy_); }
  bool IconOnRoot() { return testsupport::IconOnRoot(dpy_); }
  unsigned long PixelAt(Window w, int fx, int fy) { return testsupport::PixelOf(dpy_, w, fx, fy); }
  static unsigned long Rgb(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }
  POINT CentreOnRoot(Window w) {
    const XPoint at = testsupport::OnRoot(dpy_, w, 3, 3);
    return POINT{at.x, at.y};
  }

  bool Clicked(std::pair<UINT, UINT> click) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(clicks_.begin(), clicks_.end(), click) != clicks_.end();
  }
  void ClearClicks() {
    std::lock_guard<std::mutex> guard(lock_);
    clicks_.clear();
  }

  UINT taskbarCreated_ = 0;
  std::atomic<int> trayAnnounced_{0};  // "TaskbarCreated" messages the owner got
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

  EXPECT_EQ(trayAnnounced_, 0) << "the tray was there from the start: no new tray to tell of";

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
  // The top-level windows hear of the new tray, as of a restarted shell.
  EXPECT_TRUE(Eventually([&] { return trayAnnounced_ == 1; })) << trayAnnounced_;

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
  EXPECT_TRUE(Eventually([&] { return trayAnnounced_ == 2; })) << trayAnnounced_;
}

// Without a notification service, the layer's own balloon sits beside the docked icon: above an
// icon at the bottom of the screen, right-aligned with it, inside the screen.
TEST_F(XEmbedTrayTest, TheOwnBalloonSitsBesideTheIcon) {
  StartTrayer("bottom", "right");
  ASSERT_TRUE(StartDesktopTray(xvfb_->display()));
  ASSERT_TRUE(Add(red_, "Halvek Remote"));
  Window icon = 0;
  ASSERT_TRUE(Eventually([&] { return (icon = DockedIcon()) != 0; })) << "no icon in the tray";
  const XRectangle at = testsupport::RectOnRoot(dpy_, icon);
  ASSERT_GT(at.y, 480 / 2) << "trayer is not at the bottom";

  HWND balloon = nullptr;
  RECT r{};
  ASSERT_TRUE(Eventually([&] {
    // Shown again until the layer's view of the icon is the one on the screen (it reads the place
    // at least once a second): each balloon replaces the one before.
    if (SendMessage(owner_->hwnd(), kShowBalloon, 0, 0) == 0) return false;
    if (!Eventually([&] { return (balloon = FindWindow(detail::kBalloonClass, "Halvek Remote")) != nullptr; }, 100))
      return false;
    return GetLayerWindowRect(balloon, &r) && r.bottom <= at.y && r.bottom >= at.y - 8;
  }, 20)) << "the balloon is at " << r.left << "," << r.top << " - " << r.right << "," << r.bottom << ", the icon at "
          << at.x << "," << at.y;
  EXPECT_EQ(r.right, at.x + at.width) << "right-aligned with the icon";
  EXPECT_GE(r.left, 0);
  EXPECT_LE(r.right, 640);
  PostMessage(balloon, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Eventually([&] { return !IsWindow(balloon); }));
}

}  // namespace
