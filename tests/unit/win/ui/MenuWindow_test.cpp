// Popup menus on an Xvfb display, with openbox and without a window manager: drawn at their point
// (kept inside the monitor) above everything, navigated by keys, hovered and clicked with xdotool;
// Escape and a click outside close them with no command.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/gdi/GdiHandle.h"
#include "win/gdi/PenBrush.h"
#include "win/ui/Paint.h"
#include "win/ui/Menu.h"
#include "win/ui/MenuWindow.h"

namespace {

using namespace win;
using uitest::Eventually;

constexpr UINT kTrack = WM_APP + 1;  // wParam: flags, lParam: the point
constexpr int kItem = 22, kBorder = 2;  // the drawn menu's rows

class MenuTest : public uitest::DisplayFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    menu_ = CreatePopupMenu();
    AppendMenu(menu_, MF_STRING, 101, "&Open");
    AppendMenu(menu_, MF_STRING | MF_CHECKED, 102, "&Check\tCtrl+K");
    AppendMenu(menu_, MF_STRING | MF_GRAYED, 103, "&Greyed");
    AppendMenu(menu_, MF_SEPARATOR, 0, nullptr);
    HMENU more = CreatePopupMenu();
    AppendMenu(more, MF_STRING, 201, "&Inner");
    AppendMenu(more, MF_STRING, 202, "Inner &two");
    AppendMenu(menu_, MF_POPUP, reinterpret_cast<UINT_PTR>(more), "&More");
    AppendMenu(menu_, MF_OWNERDRAW, 104, nullptr);
  }
  void TearDown() override {
    loop_.reset();
    DestroyMenu(menu_);
    uitest::DisplayFixture::TearDown();
  }

  // The owner on a thread of its own, shown; it opens the menu when asked and keeps what came back.
  void MakeOwner() {
    handler_ = [this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == kTrack) {
        result_ = TrackPopupMenu(menu_, static_cast<UINT>(wParam), GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), 0, hwnd,
                                 nullptr);
        tracked_ = true;
        return 0;
      }
      if (message == WM_COMMAND) commands_.push_back(LOWORD(wParam));
      if (message == WM_MEASUREITEM) reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)->itemHeight = 30;
      if (message == WM_DRAWITEM) {
        const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        UniqueBrush green(CreateSolidBrush(RGB(0, 200, 0)));
        FillRect(draw->hDC, draw->rcItem, green.get());
        return TRUE;
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    };
    loop_ = std::make_unique<uitest::LoopThread>(handler_);
    SetWindowPos(loop_->hwnd(), nullptr, 20, 20, 300, 200, SWP_NOZORDER | SWP_SHOWWINDOW);
    ASSERT_TRUE(Eventually([&] { return PresenterXWindow(loop_->hwnd()) != 0; }));
  }

  // Opens the menu at the point and gives its first level once it is on the screen as drawn.
  HWND Open(UINT flags, int x, int y) {
    tracked_ = false;
    PostMessage(loop_->hwnd(), kTrack, flags, MAKELPARAM(x, y));
    return MenuShown(false);
  }

  // The middle of row `row` of a level (rows above it all plain items).
  static POINT Row(HWND level, int row) {
    RECT r;
    GetLayerWindowRect(level, &r);
    return POINT{r.left + 40, r.top + kBorder + kItem * row + kItem / 2};
  }

  int Result() {
    EXPECT_TRUE(Eventually([&] { return tracked_.load(); })) << "the menu did not close";
    return result_;
  }

  HMENU menu_ = nullptr;
  uitest::Handler handler_;
  std::unique_ptr<uitest::LoopThread> loop_;
  std::atomic<bool> tracked_{false};
  std::atomic<int> result_{-1};
  std::vector<UINT> commands_;  // the owner's thread only, read once it is idle
};

TEST_P(MenuTest, DrawnAtItsPointAndNavigatedByKeys) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(GetParam()));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  MakeOwner();
  HWND level = Open(TPM_RETURNCMD, 100, 80);
  ASSERT_NE(level, nullptr);
  RECT r;
  ASSERT_TRUE(GetLayerWindowRect(level, &r));
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 80);
  // The owner draws its item: the last row is green on the screen.
  XImage* image = XGetImage(dpy_, Root(), r.left + 10, r.bottom - kBorder - 15, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0x00C800u);
  XDestroyImage(image);
  // Down to Open, Check, Greyed, past the separator to More; Right opens it on Inner; Down, Enter.
  Xdotool({"key", "Down", "Down", "Down", "Down", "Right"});
  ASSERT_TRUE(Eventually([] { return MenuLevels().size() == 2; })) << "the submenu opened";
  Xdotool({"key", "Down", "Return"});
  EXPECT_EQ(Result(), 202);
  EXPECT_TRUE(Eventually([] { return MenuLevels().empty(); }));

  // Escape closes the submenu, then the menu: no command.
  ASSERT_NE(Open(TPM_RETURNCMD, 100, 80), nullptr);
  Xdotool({"key", "End", "Up", "Right"});
  ASSERT_TRUE(Eventually([] { return MenuLevels().size() == 2; }));
  Xdotool({"key", "Escape"});
  ASSERT_TRUE(Eventually([] { return MenuLevels().size() == 1; }));
  Xdotool({"key", "Escape"});
  EXPECT_EQ(Result(), 0);

  // A mnemonic of a greyed item does nothing; Open's chooses it.
  ASSERT_NE(Open(TPM_RETURNCMD, 100, 80), nullptr);
  Xdotool({"key", "g", "o"});
  EXPECT_EQ(Result(), 101);
}

TEST_P(MenuTest, HoverOpensSubmenusAClickChoosesAndAClickOutsideCloses) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(GetParam()));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  MakeOwner();
  // Asked for at the screen's bottom right corner: kept inside the monitor.
  HWND level = Open(0, 630, 470);
  ASSERT_NE(level, nullptr);
  RECT r;
  ASSERT_TRUE(GetLayerWindowRect(level, &r));
  EXPECT_LE(r.right, 640);
  EXPECT_LE(r.bottom, 480);
  EXPECT_GE(r.left, 0);
  // Hovering More opens its submenu (on the left: no room on the right); Open closes it again.
  const POINT more{r.left + 40, r.top + kBorder + kItem * 3 + 9 + kItem / 2};
  Xdotool({"mousemove", std::to_string(more.x), std::to_string(more.y)});
  ASSERT_TRUE(Eventually([] { return MenuLevels().size() == 2; })) << "hovering opened the submenu";
  const POINT open = Row(level, 0);
  Xdotool({"mousemove", std::to_string(open.x), std::to_string(open.y)});
  ASSERT_TRUE(Eventually([] { return MenuLevels().size() == 1; }));
  Xdotool({"click", "1"});
  EXPECT_EQ(Result(), TRUE);
  SendMessage(loop_->hwnd(), WM_NULL, 0, 0);  // the posted command has run
  EXPECT_EQ(commands_, std::vector<UINT>{101});

  // A click on the greyed item chooses nothing; a click outside closes with no command.
  level = Open(TPM_RETURNCMD, 100, 80);
  ASSERT_NE(level, nullptr);
  const POINT greyed = Row(level, 2);
  Click(greyed);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(tracked_.load());
  Click(POINT{400, 400});
  EXPECT_EQ(Result(), 0);
  EXPECT_TRUE(Eventually([] { return MenuLevels().empty(); }));
  SendMessage(loop_->hwnd(), WM_NULL, 0, 0);
  EXPECT_EQ(commands_, std::vector<UINT>{101}) << "nothing more was sent";
}

INSTANTIATE_TEST_SUITE_P(Managers, MenuTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Openbox" : "NoManager"; });

}  // namespace
