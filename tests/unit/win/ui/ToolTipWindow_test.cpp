// A toolbar's tips on an Xvfb display, with openbox and without a window manager: the real pointer
// resting on a button (xdotool) shows the button's tip as a tooltip window above the others, below
// and right of the pointer and inside the screen; moving to the next button shows its tip at once;
// leaving the button, or the window, or a click takes it away. The layer's clock is a fake one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/core/Clock.h"
#include "win/gdi/PenBrush.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/TipWindow.h"

namespace {

using namespace win;
using uitest::Eventually;

constexpr UINT kMakeBar = WM_APP + 1;
constexpr int kButton = 40, kBarHeight = 30;  // buttons 601, 602, 603 from the bar's left

class TipTest : public uitest::DisplayFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    loop_.reset();
    uitest::DisplayFixture::TearDown();
  }

  // The owner on a thread of its own at the place given, shown, with the bar at its client's top left.
  void MakeOwner(int x, int y, int width, int height) {
    handler_ = [this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == kMakeBar) {
        bar_ = CreateWindowEx(0, TOOLBARCLASSNAME, "", WS_CHILD | WS_VISIBLE | TBSTYLE_TOOLTIPS, 0, 0, 3 * kButton,
                              kBarHeight, hwnd, 9, nullptr);
        SendMessage(bar_, TB_SETBUTTONSIZE, 0, MAKELPARAM(kButton, kBarHeight));
        TBBUTTON buttons[3];
        buttons[0].idCommand = 601;
        buttons[0].iString = "Full screen";
        buttons[1].idCommand = 602;
        buttons[2].idCommand = 603;
        SendMessage(bar_, TB_ADDBUTTONS, 3, reinterpret_cast<LPARAM>(buttons));
        return 0;
      }
      if (message == WM_NOTIFY) {
        auto* info = reinterpret_cast<NMTTDISPINFO*>(lParam);
        if (info->hdr.code == TTN_GETDISPINFO)
          info->lpszText = info->hdr.idFrom == 602 ? "Refresh the partner's screen" : "Switch to Fullscreen mode";
        return 0;
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    };
    loop_ = std::make_unique<uitest::LoopThread>(handler_);
    SendMessage(loop_->hwnd(), kMakeBar, 0, 0);
    SetWindowPos(loop_->hwnd(), nullptr, x, y, width, height, SWP_NOZORDER | SWP_SHOWWINDOW);
    ASSERT_TRUE(Eventually([&] { return ScreenMatchesPicture(loop_->hwnd()); }));
  }

  // The middle of button i (0-based) on the screen.
  POINT OnButton(int i) {
    RECT r;
    GetLayerWindowRect(bar_, &r);
    return POINT{r.left + i * kButton + kButton / 2, r.top + kBarHeight / 2};
  }

  std::string TextOf(HWND tip) {
    char text[128] = {};
    GetWindowText(tip, text, sizeof text);
    return text;
  }
  std::string LayersTipOf(int command) {
    char text[80] = {};
    SendMessage(bar_, kToolbarGetTip, static_cast<WPARAM>(command), reinterpret_cast<LPARAM>(text));
    return text;
  }
  bool IsTooltipType(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), 0, 1, False, XA_ATOM,
                                       &type, &format, &count, &after, &data) == Success &&
                    count == 1 && *reinterpret_cast<Atom*>(data) == XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    if (data) XFree(data);
    return ok;
  }
  // The tip with the text on the screen as the layer draws it: an override-redirect tooltip window,
  // mapped, its pixels the picture's (on the tooltip colours, with the text's). advance: the
  // pointer's rest is run on the fake clock, in steps, until the tip shows.
  HWND ShownOnScreen(const std::string& text, bool advance) {
    HWND tip = nullptr;
    const bool shown = Eventually([&] {
      tip = uitest::ShownTip();
      if (tip == nullptr || TextOf(tip) != text) {
        if (advance) clock_.Advance(50);
        return false;
      }
      XWindowAttributes a;
      const Window xwin = PresenterXWindow(tip);
      return xwin != 0 && XGetWindowAttributes(dpy_, xwin, &a) && a.map_state == IsViewable && a.override_redirect &&
             IsTooltipType(xwin) && ScreenMatchesPicture(tip) && HasTextPixels(tip);
    });
    return shown ? tip : nullptr;
  }
  // Inside its frame, some of the tip's pixels on the screen are not its background: the text.
  bool HasTextPixels(HWND tip) {
    RECT r;
    if (!GetLayerWindowRect(tip, &r)) return false;
    const COLORREF back = GetSysColor(COLOR_INFOBK);
    const unsigned long background = (GetRValue(back) << 16) | (GetGValue(back) << 8) | GetBValue(back);
    XImage* image = XGetImage(dpy_, Root(), r.left + 2, r.top + 2, static_cast<unsigned>(r.right - r.left - 4),
                              static_cast<unsigned>(r.bottom - r.top - 4), AllPlanes, ZPixmap);
    if (!image) return false;
    int inked = 0;
    for (int y = 0; y < image->height; ++y)
      for (int x = 0; x < image->width; ++x) inked += (XGetPixel(image, x, y) & 0xFFFFFF) != background ? 1 : 0;
    XDestroyImage(image);
    return inked > 20;
  }
  bool GoneFromScreen(HWND tip) {
    return Eventually([&] { return uitest::ShownTip() == nullptr && PresenterXWindow(tip) == 0; });
  }

  FakeClock clock_;
  ScopedClock useClock_{clock_};
  uitest::Handler handler_;
  std::unique_ptr<uitest::LoopThread> loop_;
  std::atomic<HWND> bar_{nullptr};
};

TEST_P(TipTest, TheRestingPointerShowsTheButtonsTipUntilItLeaves) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(GetParam()));
  uitest::Watchdog watchdog(std::chrono::seconds(90));
  MakeOwner(60, 60, 300, 150);

  const POINT second = OnButton(1);
  MoveTo(second);
  HWND tip = ShownOnScreen(LayersTipOf(602), true);
  ASSERT_NE(tip, nullptr) << "the tip of the button under the pointer";
  EXPECT_EQ(TextOf(tip), "Refresh the partner's screen");
  RECT r;
  ASSERT_TRUE(GetLayerWindowRect(tip, &r));
  EXPECT_EQ(r.left, second.x + detail::kTipRightOfPointer);
  EXPECT_EQ(r.top, second.y + detail::kTipBelowPointer);

  // To the next button: its tip at once, with no rest.
  const POINT first = OnButton(0);
  MoveTo(first);
  tip = ShownOnScreen("Full screen", false);
  ASSERT_NE(tip, nullptr) << "the next button's tip at once";
  ASSERT_TRUE(GetLayerWindowRect(tip, &r));
  EXPECT_EQ(r.left, first.x + detail::kTipRightOfPointer);

  // Off the bar onto its window's client: gone.
  MoveTo(POINT{first.x, first.y + kBarHeight + 30});
  EXPECT_TRUE(GoneFromScreen(tip)) << "leaving the button";

  // Back on a button, then out of the window altogether: gone.
  MoveTo(OnButton(2));
  tip = ShownOnScreen("Switch to Fullscreen mode", true);
  ASSERT_NE(tip, nullptr);
  MoveTo(POINT{600, 450});
  EXPECT_TRUE(GoneFromScreen(tip)) << "leaving the window";

  // A click takes it away, and it stays away over that button.
  MoveTo(OnButton(1));
  tip = ShownOnScreen("Refresh the partner's screen", true);
  ASSERT_NE(tip, nullptr);
  Xdotool({"click", "1"});
  EXPECT_TRUE(GoneFromScreen(tip)) << "a click";
  clock_.Advance(2000);
  SendMessage(bar_, WM_NULL, 0, 0);  // the bar's thread has run what was due
  EXPECT_EQ(uitest::ShownTip(), nullptr);
}

// Near the screen's right and bottom edges the tip moves in (and above the pointer), whole.
TEST_P(TipTest, ATipAtTheScreensCornerStaysOnTheScreen) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(GetParam()));
  uitest::Watchdog watchdog(std::chrono::seconds(90));
  MakeOwner(640 - 3 * kButton, 480 - kBarHeight - 4, 3 * kButton, kBarHeight + 4);
  const POINT last = OnButton(2);
  ASSERT_GT(last.y, 480 - 40) << "the bar is at the bottom";
  MoveTo(last);
  HWND tip = ShownOnScreen("Switch to Fullscreen mode", true);
  ASSERT_NE(tip, nullptr);
  RECT r;
  ASSERT_TRUE(GetLayerWindowRect(tip, &r));
  EXPECT_EQ(r.right, 640) << "moved in from the right edge";
  EXPECT_GE(r.left, 0);
  EXPECT_GE(r.top, 0);
  EXPECT_LT(r.bottom, last.y) << "above the pointer";
  EXPECT_TRUE(HasTextPixels(tip));
}

INSTANTIATE_TEST_SUITE_P(Managers, TipTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Openbox" : "NoManager"; });

}  // namespace
