// A toolbar's tips from the pointer's moves, headless on a fake clock: the first after the pointer
// rested on a button, the next ones at once, none after a click or its time until another button;
// the tip placed below and right of the pointer and kept inside the monitor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/core/Clock.h"
#include "win/display/Monitors.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/MouseTrack.h"
#include "win/ui/TipWindow.h"
#include "win/ui/WindowGeometry.h"

namespace {

using namespace win;

// Buttons 40 wide, 30 high: 501 from 0, a separator from 40 to 48, 502 from 48, 503 from 88.
constexpr int kOnFull = 10, kOnSeparator = 44, kOnChat = 60, kOnSilent = 100, kPastEnd = 150;

// Test fixture: a parent window that answers its toolbars' text requests, and a fake clock
// installed for the whole test. Nothing waits in real time; a test sends mouse messages to a bar,
// advances the clock, drains the queue and then looks at the tip.
class ToolbarTipsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterControlClasses();
    // Supplies the text for 502 alone. The pointer stored in lpszText is to a string literal, so
    // it stays valid after the handler has returned. 501 has its text in the button itself, and
    // 503 has none from either side.
    handler_ = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_NOTIFY) {
        auto* info = reinterpret_cast<NMTTDISPINFO*>(lParam);
        if (info->hdr.code == TTN_GETDISPINFO && info->hdr.idFrom == 502) info->lpszText = "Chat from the parent";
        return 0;  // 503 gets no text
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    };
    parent_ = uitest::MakeWindow(&handler_);
  }
  void TearDown() override { DestroyWindow(parent_); }

  // Builds the bar of the layout above as a child of parent_ and hands it to the caller, who
  // destroys it. The style decides whether TBSTYLE_TOOLTIPS is set.
  HWND MakeBar(DWORD style) {
    HWND bar = CreateWindowEx(0, TOOLBARCLASSNAME, "", WS_CHILD | WS_VISIBLE | style, 0, 0, 200, 30, parent_, 7, nullptr);
    SendMessage(bar, TB_SETBUTTONSIZE, 0, MAKELPARAM(40, 30));
    TBBUTTON buttons[4];
    buttons[0].idCommand = 501;
    buttons[0].iString = "Full screen";
    buttons[1].fsStyle = TBSTYLE_SEP;
    buttons[2].idCommand = 502;
    buttons[3].idCommand = 503;
    SendMessage(bar, TB_ADDBUTTONS, 4, reinterpret_cast<LPARAM>(buttons));
    return bar;
  }
  // Dispatches what waits in this thread's queue without blocking. The limit of 1000 messages
  // keeps a window that goes on posting from hanging the test.
  static void Drain() {
    MSG msg;
    for (int i = 0; i < 1000 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessage(&msg);
  }
  // Reads the tip's text from the bar's own JSON description. A description without the key gives
  // "?", which differs from the "" of no tip, so a missing entry cannot pass as one. If the bar
  // leaves out untouched it is null, and value() throws.
  static std::string Shown(HWND bar) {
    nlohmann::json out;
    SendMessage(bar, detail::kAutoDescribe, 0, reinterpret_cast<LPARAM>(&out));
    return out.value("tipShown", std::string("?"));
  }

  uitest::TempRoot root_;
  // Declared before useClock_, which refers to it: members are destroyed in reverse order, so the
  // scoped use ends before the clock does.
  FakeClock clock_;
  ScopedClock useClock_{clock_};
  // The window is given this member's address, so it must outlive parent_; TearDown destroys the
  // window before the members go.
  uitest::Handler handler_;
  HWND parent_ = nullptr;
};

enum class Do { Move, Wait, Press, Leave };
// One action and the state expected right after it. Press and Leave ignore value.
struct Step {
  Do what;
  int value;             // Move: the x on the bar; Wait: milliseconds
  const char* expected;  // the tip on the screen afterwards ("" none)
};

// The steps pin both limits from each side: nothing at 499 ms of rest and the tip at 500, still
// there 4999 ms after it came and gone at 5000. In the fourth case 300 ms on one button do not
// count for the next, whose tip needs its own 300 + 200.
TEST_F(ToolbarTipsTest, TipsFollowThePointersRestsAndClicks) {
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"a rest shows the button's own tip, until its time is up",
       {{Do::Move, kOnFull, ""}, {Do::Wait, 499, ""}, {Do::Wait, 1, "Full screen"},
        {Do::Move, kOnFull + 5, "Full screen"}, {Do::Wait, 4999, "Full screen"}, {Do::Wait, 1, ""},
        {Do::Wait, 6000, ""}, {Do::Move, kOnFull + 9, ""}}},
      {"the parent's tip, and the next button's at once",
       {{Do::Move, kOnChat, ""}, {Do::Wait, 500, "Chat from the parent"}, {Do::Move, kOnFull, "Full screen"},
        {Do::Move, kOnSeparator, ""}, {Do::Move, kOnChat, "Chat from the parent"}}},
      {"after its time, another button's tip still comes at once",
       {{Do::Move, kOnFull, ""}, {Do::Wait, 500, "Full screen"}, {Do::Wait, 5000, ""},
        {Do::Move, kOnChat, "Chat from the parent"}}},
      {"moving on before the rest is over starts it anew",
       {{Do::Move, kOnFull, ""}, {Do::Wait, 300, ""}, {Do::Move, kOnChat, ""}, {Do::Wait, 300, ""},
        {Do::Wait, 200, "Chat from the parent"}}},
      {"a click ends it; over the same button none comes again, the next waits its rest",
       {{Do::Move, kOnFull, ""}, {Do::Wait, 500, "Full screen"}, {Do::Press, 0, ""}, {Do::Wait, 2000, ""},
        {Do::Move, kOnFull + 3, ""}, {Do::Wait, 2000, ""}, {Do::Move, kOnChat, ""}, {Do::Wait, 500, "Chat from the parent"}}},
      {"leaving the bar ends it, and coming back waits the rest again",
       {{Do::Move, kOnFull, ""}, {Do::Wait, 500, "Full screen"}, {Do::Leave, 0, ""}, {Do::Move, kOnChat, ""},
        {Do::Wait, 499, ""}, {Do::Wait, 1, "Chat from the parent"}}},
      {"a button without a text, and the bar past its buttons, show none",
       {{Do::Move, kOnSilent, ""}, {Do::Wait, 1000, ""}, {Do::Move, kPastEnd, ""}, {Do::Wait, 1000, ""}}},
  };
  // The clock runs on from case to case, as waits are relative; the new bar is what starts each
  // case afresh.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HWND bar = MakeBar(TBSTYLE_TOOLTIPS);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.what) {
        // The y of 15 is half the button height of 30, so x alone decides what is hit.
        case Do::Move: SendMessage(bar, WM_MOUSEMOVE, 0, MAKELPARAM(step.value, 15)); break;
        case Do::Wait: clock_.Advance(static_cast<std::uint64_t>(step.value)); break;
        case Do::Press: SendMessage(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(kOnFull, 15)); break;
        case Do::Leave: SendMessage(bar, WM_MOUSELEAVE, 0, 0); break;
      }
      // Posted messages must be handled before the checks, or they would see the state before the
      // step.
      Drain();
      EXPECT_EQ(Shown(bar), step.expected) << "after step " << i;
      // The bar's description and the real window are checked apart: either could be right while
      // the other lags behind.
      HWND tip = uitest::ShownTip();
      EXPECT_EQ(tip != nullptr, step.expected[0] != '\0') << "after step " << i;
      if (tip != nullptr) {
        char text[80];
        GetWindowText(tip, text, sizeof text);
        EXPECT_STREQ(text, step.expected) << "after step " << i;
      }
    }
    // ShownTip takes no bar, so a tip left over here would be taken for the next case's.
    DestroyWindow(bar);
    EXPECT_EQ(uitest::ShownTip(), nullptr) << "the tip goes with its bar";
  }
}

TEST_F(ToolbarTipsTest, ABarWithoutTooltipsShowsNone) {
  HWND bar = MakeBar(0);
  SendMessage(bar, WM_MOUSEMOVE, 0, MAKELPARAM(kOnFull, 15));
  // Twice the rest that brings a tip on a bar with the style.
  clock_.Advance(1000);
  Drain();
  EXPECT_EQ(Shown(bar), "");
  EXPECT_EQ(uitest::ShownTip(), nullptr);
  char tip[80];
  SendMessage(bar, kToolbarGetTip, 501, reinterpret_cast<LPARAM>(tip));
  EXPECT_STREQ(tip, "Full screen") << "the tips stay readable";
}

// Below and right of the pointer; where that leaves the monitor, moved in (and above the pointer
// at the bottom, so that it does not cover it).
TEST_F(ToolbarTipsTest, TheTipSitsBelowRightOfThePointerInsideTheMonitor) {
  RECT screen{0, 0, 1024, 768};
  MONITORINFOEX info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfo(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
  screen = info.rcMonitor;
  const struct {
    const char* what;
    POINT bar;  // the bar's top left on the screen
  } cases[] = {
      {"in the open", {100, 100}},
      {"at the right edge", {static_cast<int>(screen.right) - 12, 100}},
      {"at the bottom edge", {100, static_cast<int>(screen.bottom) - 20}},
      {"in the bottom right corner", {static_cast<int>(screen.right) - 12, static_cast<int>(screen.bottom) - 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bar sits at the parent's client origin, so moving the parent places the pointer. With
    // the parent 12 pixels from the right edge and the pointer 10 into the bar, at most 2 pixels
    // are left, too few for a tip wider than 40.
    SetWindowPos(parent_, nullptr, c.bar.x, c.bar.y, 300, 100, SWP_NOZORDER | SWP_NOACTIVATE);
    HWND bar = MakeBar(TBSTYLE_TOOLTIPS);
    SendMessage(bar, WM_MOUSEMOVE, 0, MAKELPARAM(kOnFull, 15));
    clock_.Advance(500);
    Drain();
    HWND tip = uitest::ShownTip();
    ASSERT_NE(tip, nullptr);
    RECT r;
    ASSERT_TRUE(GetLayerWindowRect(tip, &r));
    POINT pointer{kOnFull, 15};
    ClientToScreen(bar, &pointer);
    EXPECT_GE(r.left, screen.left);
    EXPECT_GE(r.top, screen.top);
    EXPECT_LE(r.right, screen.right);
    EXPECT_LE(r.bottom, screen.bottom);
    EXPECT_GT(r.right - r.left, 40) << "room for the text";
    // The expected side follows from the tip's measured size, so the test holds for any font. On a
    // monitor ending at 1024 with the pointer at 1022, a tip wider than 40 cannot fit, and its
    // right edge must be exactly 1024.
    const bool rightFits = pointer.x + detail::kTipRightOfPointer + (r.right - r.left) <= screen.right;
    const bool belowFits = pointer.y + detail::kTipBelowPointer + (r.bottom - r.top) <= screen.bottom;
    if (rightFits) EXPECT_EQ(r.left, pointer.x + detail::kTipRightOfPointer);
    else EXPECT_EQ(r.right, screen.right);
    if (belowFits) EXPECT_EQ(r.top, pointer.y + detail::kTipBelowPointer);
    else EXPECT_LT(r.bottom, pointer.y) << "above the pointer, clear of it";
    DestroyWindow(bar);
  }
}

}  // namespace
