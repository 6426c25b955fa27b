// Message boxes on an Xvfb display of the test's own, with openbox and without a window manager:
// each type mapped, its pixels on the screen, answered by a real click, Enter, Escape and Tab sent
// with xdotool; the owner centred on and disabled; topmost boxes asked above.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/X11Presenter.h"
#include "win/gdi/Bitmap.h"
#include "win/sys/Sessions.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageBox.h"
#include "win/ui/WindowFrame.h"
#include "win/ui/WindowGeometry.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace {

using namespace win;
using namespace std::chrono_literals;
using BoxFixture = uitest::DisplayFixture;
using uitest::Eventually;

// A box shown on a thread of its own; its answer once it is closed.
class AsyncBox {
 public:
  AsyncBox(HWND owner, std::string text, std::string caption, UINT type)
      : caption_(caption), thread_([this, owner, text = std::move(text), caption = std::move(caption), type] {
          answer_ = MessageBox(owner, text.c_str(), caption.c_str(), type);
          done_ = true;
        }) {}
  ~AsyncBox() {
    // A failed test leaves its box up: it ends here rather than hanging the test.
    Eventually([this] {
      if (done_) return true;
      if (HWND box = FindWindow(kDialogClass, caption_.c_str())) EndDialog(box, 0);
      return false;
    });
    thread_.join();
  }
  bool Done() const { return done_; }
  int Wait() {
    EXPECT_TRUE(Eventually([this] { return done_.load(); })) << "the box was not answered";
    return answer_;
  }

 private:
  std::string caption_;
  std::atomic<int> answer_{-1};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct TypeCase {
  UINT type;
  std::vector<std::string> labels;  // left to right
  int enterAnswer;                  // the default button
  int escapeAnswer;                 // 0: Escape does nothing
  int tabThenEnter;                 // the button after the default one
};

const TypeCase kTypes[] = {
    {MB_OK | MB_ICONINFORMATION, {"OK"}, IDOK, IDOK, IDOK},
    {MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2, {"OK", "Cancel"}, IDCANCEL, IDCANCEL, IDOK},
    {MB_ABORTRETRYIGNORE | MB_ICONERROR, {"&Abort", "&Retry", "&Ignore"}, IDABORT, 0, IDRETRY},
    {MB_YESNOCANCEL | MB_ICONQUESTION, {"&Yes", "&No", "Cancel"}, IDYES, IDCANCEL, IDNO},
    {MB_YESNO | MB_ICONQUESTION, {"&Yes", "&No"}, IDYES, 0, IDNO},
    {MB_RETRYCANCEL | MB_ICONERROR, {"&Retry", "Cancel"}, IDRETRY, IDCANCEL, IDCANCEL},
};

// With the window manager or without; the box type's index in kTypes.
using BoxParam = std::tuple<bool, std::size_t>;

class BoxWindowTest : public BoxFixture, public ::testing::WithParamInterface<BoxParam> {};
class OwnedBoxTest : public BoxFixture, public ::testing::WithParamInterface<bool> {};

std::string TextOf(HWND hwnd) {
  char buffer[512];
  GetWindowText(hwnd, buffer, sizeof buffer);
  return buffer;
}

TEST_P(BoxWindowTest, EveryTypeIsDrawnOnTheScreenAndAnsweredByClickAndKeys) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(std::get<0>(GetParam())));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  const std::string text =
      "The connection to the partner was refused because the password was wrong. Check the session "
      "password shown in the partner's main window and try once more.";
  {
    const TypeCase& c = kTypes[std::get<1>(GetParam())];
    const std::vector<int> answers = MessageBoxButtons(c.type);
    {
      AsyncBox box(nullptr, text, "Clicked", c.type);
      HWND hwnd = Shown("Clicked");
      ASSERT_NE(hwnd, nullptr);
      HWND label = GetDlgItem(hwnd, 0xFFFF);
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(TextOf(label), text);
      RECT r;
      GetClientRect(label, &r);
      EXPECT_LE(r.right, 420) << "long text wraps";
      EXPECT_GT(r.bottom, 20) << "on more than one line";
      for (std::size_t i = 0; i < answers.size(); ++i) {
        HWND button = GetDlgItem(hwnd, answers[i]);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(TextOf(button), c.labels[i]);
        const bool isDefault = (GetWindowLongPtr(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
        EXPECT_EQ(isDefault, answers[i] == c.enterAnswer);
      }
      // The last button by a real click.
      Click(CentreOf(GetDlgItem(hwnd, answers.back())));
      EXPECT_EQ(box.Wait(), answers.back());
    }
    {
      AsyncBox box(nullptr, "Enter", "Entered", c.type);
      ASSERT_NE(Shown("Entered"), nullptr);
      Xdotool({"key", "Return"});
      EXPECT_EQ(box.Wait(), c.enterAnswer);
    }
    {
      AsyncBox box(nullptr, "Escape", "Escaped", c.type);
      ASSERT_NE(Shown("Escaped"), nullptr);
      Xdotool({"key", "Escape"});
      if (c.escapeAnswer != 0) {
        EXPECT_EQ(box.Wait(), c.escapeAnswer);
      } else {
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(box.Done()) << "a box without Cancel stays up on Escape";
        Xdotool({"key", "Tab", "Return"});
        EXPECT_EQ(box.Wait(), c.tabThenEnter);
      }
    }
  }
}

TEST_P(OwnedBoxTest, ABoxIsCentredOnItsDisabledOwnerAndTopmostWhenAsked) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(GetParam()));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  std::atomic<int> ownerClicks{0};
  uitest::Handler owner = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_LBUTTONDOWN) ++ownerClicks;
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  std::atomic<int> answer{-1};
  uitest::LoopThread loop(owner, [&](HWND hwnd) {
    SetWindowPos(hwnd, nullptr, 60, 50, 400, 300, SWP_NOZORDER | SWP_SHOWWINDOW);
    answer = MessageBox(hwnd, "Reset every setting?", "Owned", MB_YESNO | MB_ICONQUESTION | MB_TOPMOST);
    uitest::LoopThread::RunUntilQuit(hwnd);
  });
  HWND box = Shown("Owned");
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(IsWindowEnabled(loop.hwnd())) << "the owner is disabled while the box is up";
  RECT ownerRect, boxRect;
  ASSERT_TRUE(GetLayerWindowRect(loop.hwnd(), &ownerRect));
  ASSERT_TRUE(GetLayerWindowRect(box, &boxRect));
  EXPECT_NEAR((boxRect.left + boxRect.right) / 2, (ownerRect.left + ownerRect.right) / 2, 2);
  EXPECT_NEAR((boxRect.top + boxRect.bottom) / 2, (ownerRect.top + ownerRect.bottom) / 2, 2);
  EXPECT_NE(GetWindowLongPtr(box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy_, PresenterXWindow(box), XInternAtom(dpy_, "_NET_WM_STATE", False), 0, 8, False,
                               XA_ATOM, &type, &format, &count, &after, &data),
            Success);
  bool above = false;
  for (unsigned long i = 0; i < count; ++i)
    above = above || reinterpret_cast<Atom*>(data)[i] == XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
  if (data) XFree(data);
  EXPECT_TRUE(above) << "the window manager is asked to keep it above";
  // A click on the owner beside the box reaches nothing; the box answers a mnemonic.
  Click(POINT{ownerRect.left + 10, ownerRect.bottom - 10});
  ASSERT_NE(Shown("Owned"), nullptr) << "the box keeps the focus";
  Xdotool({"key", "n"});
  EXPECT_TRUE(Eventually([&] { return answer.load() == IDNO; }));
  EXPECT_EQ(ownerClicks.load(), 0);
  EXPECT_TRUE(IsWindowEnabled(loop.hwnd())) << "enabled again once answered";
}

// A box without an owner that comes while another is open (a notice arriving meanwhile) belongs to
// the open one: above it and taking the input, the open one disabled until it is answered; a box
// asked for by a control belongs to the control's window, which takes no click meanwhile.
TEST_P(OwnedBoxTest, ABoxOverAnOpenBoxTakesTheInputAndAChildsBoxHoldsItsWindow) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(GetParam()));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  std::atomic<int> first{-1}, second{-1}, ownerClicks{0};
  uitest::Handler owner = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_USER) second = MessageBox(nullptr, "Already connecting.", "Second", MB_OK);
    if (message == WM_LBUTTONDOWN) ++ownerClicks;
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  uitest::LoopThread loop(owner, [&](HWND hwnd) {
    SetWindowPos(hwnd, nullptr, 60, 50, 400, 300, SWP_NOZORDER | SWP_SHOWWINDOW);
    first = MessageBox(nullptr, "The agent was not found.", "First", MB_OKCANCEL);
    // A control's box: its top-level window is the owner.
    HWND child = CreateWindowEx(0, WC_STATIC, "", WS_CHILD | WS_VISIBLE, 0, 0, 50, 20, hwnd, 7, nullptr);
    MessageBox(child, "Reset every setting?", "Third", MB_YESNO);
    uitest::LoopThread::RunUntilQuit(hwnd);
  });
  HWND firstBox = Shown("First");
  ASSERT_NE(firstBox, nullptr);
  PostMessage(loop.hwnd(), WM_USER, 0, 0);
  HWND secondBox = Shown("Second");
  ASSERT_NE(secondBox, nullptr);
  EXPECT_FALSE(IsWindowEnabled(firstBox)) << "the open box takes no input meanwhile";
  Window transientFor = 0;
  EXPECT_TRUE(XGetTransientForHint(dpy_, PresenterXWindow(secondBox), &transientFor));
  EXPECT_EQ(transientFor, PresenterXWindow(firstBox)) << "the new box stays above the open one";
  // The keys go to the new box: its OK, then the first box's Cancel.
  Xdotool({"key", "Return"});
  EXPECT_TRUE(Eventually([&] { return second.load() == IDOK; }));
  EXPECT_EQ(first.load(), -1);
  EXPECT_TRUE(Eventually([&] { return IsWindowEnabled(firstBox) != FALSE; }));
  ASSERT_NE(Shown("First"), nullptr);
  Xdotool({"key", "Escape"});
  EXPECT_TRUE(Eventually([&] { return first.load() == IDCANCEL; }));

  HWND thirdBox = Shown("Third");
  ASSERT_NE(thirdBox, nullptr);
  EXPECT_FALSE(IsWindowEnabled(loop.hwnd())) << "the control's window is disabled while its box is up";
  RECT ownerRect;
  ASSERT_TRUE(GetLayerWindowRect(loop.hwnd(), &ownerRect));
  Click(POINT{ownerRect.left + 10, ownerRect.bottom - 10});
  ASSERT_NE(Shown("Third"), nullptr);
  Xdotool({"key", "n"});
  EXPECT_TRUE(Eventually([&] { return IsWindowEnabled(loop.hwnd()) != FALSE; }));
  EXPECT_EQ(ownerClicks.load(), 0);
}

// A box is a dialog of a fixed size, with an owner or without: the window manager offers to close
// and move it, not to maximise or resize it, and a minimise leaves it up.
TEST_F(BoxFixture, ABoxIsAFixedDialogThatAMinimiseLeavesUp) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  uitest::Handler plain = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  uitest::LoopThread loop(plain, [&](HWND hwnd) {
    SetWindowPos(hwnd, nullptr, 60, 50, 400, 300, SWP_NOZORDER | SWP_SHOWWINDOW);
    MessageBox(hwnd, "Reset every setting?", "Owned", MB_YESNO | MB_ICONQUESTION);
    uitest::LoopThread::RunUntilQuit(hwnd);
  });
  const auto atom = [&](const char* name) { return static_cast<long>(XInternAtom(dpy_, name, False)); };
  for (const char* caption : {"Owned", "Alone"}) {
    SCOPED_TRACE(caption);
    std::unique_ptr<AsyncBox> alone;
    if (std::string(caption) == "Alone") alone = std::make_unique<AsyncBox>(nullptr, "No owner", caption, MB_OK);
    HWND box = Shown(caption);
    ASSERT_NE(box, nullptr);
    const Window xwin = PresenterXWindow(box);
    std::vector<long> actions;
    ASSERT_TRUE(Eventually([&] {
      actions = Property(xwin, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM);
      return std::find(actions.begin(), actions.end(), atom("_NET_WM_ACTION_CLOSE")) != actions.end();
    })) << "the manager says what it offers";
    const auto offers = [&](const char* action) {
      return std::find(actions.begin(), actions.end(), atom(action)) != actions.end();
    };
    EXPECT_TRUE(offers("_NET_WM_ACTION_MOVE"));
    for (const char* refused : {"_NET_WM_ACTION_MAXIMIZE_HORZ",
                                "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"})
      EXPECT_FALSE(offers(refused)) << refused;
    const std::vector<long> type = Property(xwin, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    EXPECT_EQ(type, std::vector<long>{atom("_NET_WM_WINDOW_TYPE_DIALOG")});
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(dpy_, xwin, &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
                hints.min_height == hints.max_height)
        << "a box has one size";
    // Openbox offers to minimise every window it frames, whatever the hints: a box asked to go
    // comes back and keeps the input until it is answered.
    Xdotool({"windowminimize", std::to_string(xwin)});
    ASSERT_NE(Shown(caption), nullptr) << "the box is back";
    Xdotool({"key", "Return"});
    EXPECT_TRUE(Eventually([&] { return FindWindow(kDialogClass, caption) == nullptr; }));
  }
}

// A service's notice, from a process that shows no window of its own, goes to the X display of
// the active console session and is answered there.
TEST_F(BoxFixture, AServiceNoticeIsShownOnTheActiveSessionsDisplay) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Start(640, 480, 24));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  unsetenv("HALVEK_HEADLESS");
  RegisterControlClasses();
  ASSERT_FALSE(PresenterRunning());
  SessionTable table;
  table.console = 3;
  table.sessions = {{3, true, static_cast<std::uint32_t>(getuid()), "person", xvfb_->display()}};
  ASSERT_EQ(WriteSessionTable(table), 0u);

  AsyncBox box(nullptr, "The partner's session ended.", "Service notice",
               MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_SERVICE_NOTIFICATION);
  HWND hwnd = Shown("Service notice");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_NE(GetWindowLongPtr(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST, 0) << "a service's box is topmost";
  Xdotool({"key", "Return"});
  EXPECT_EQ(box.Wait(), IDOK);
}

std::string Name(const ::testing::TestParamInfo<BoxParam>& param) {
  static const char* const kNames[] = {"Ok", "OkCancel", "AbortRetryIgnore", "YesNoCancel", "YesNo", "RetryCancel"};
  return std::string(std::get<0>(param.param) ? "Openbox" : "NoManager") + kNames[std::get<1>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Managers, BoxWindowTest,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Range<std::size_t>(0, std::size(kTypes))),
                         Name);
INSTANTIATE_TEST_SUITE_P(Managers, OwnedBoxTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Openbox" : "NoManager"; });

}  // namespace
