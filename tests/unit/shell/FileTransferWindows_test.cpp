// The served user's file-transfer questions, each run modally on a thread of its own as a
// session's protocol thread would, and answered as a user would: only a deliberate Yes consents.
#include "shell/FileTransferWindows.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "morvex/vncClient.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "tests/unit/morvex/server_test_support.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Keys.h"
#include "win/ui/Attention.h"
#include "win/ui/Dialog.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

using Answer = vncFileTransferUi::Answer;

// The dialog the question thread made: the foreground window with that item's text.
win::HWND WaitForDialog(int item, const std::string& text) {
  win::HWND found = nullptr;
  // The dialog appears on another thread, so this looks again until it is there; without a match
  // the result stays null. Comparing the whole text keeps the last round's window, which may still
  // be in front, from being taken for the new one.
  servertest::WaitUntil([&] {
    win::HWND w = win::LastForegroundWindow();
    // Text that does not fit is cut and then cannot match, so the texts waited for must be shorter
    // than this.
    char got[512] = {};
    if (w == nullptr || !win::IsWindow(w) || win::GetDlgItemText(w, item, got, sizeof got) == 0) return false;
    if (text != got) return false;
    found = w;
    return true;
  });
  return found;
}

// Sends the key and not a button's command, so the dialog itself decides which button Enter stands
// for. Posting does not wait for the dialog's thread.
void PressEnter(win::HWND dialog) {
  win::PostMessage(dialog, win::WM_KEYDOWN, win::VK_RETURN, 0);
}

class FileTransferWindowsTest : public ::testing::Test {
 protected:
  // Made anew for each test. Members are destroyed in reverse order, so the watchdog goes before
  // the root.
  uitest::TempRoot root_;
  uitest::Watchdog watchdog_{std::chrono::seconds(100)};
};

// Yes and Yes for All are the two consents. Enter, Escape and closing the window must all come out
// as No, so that a key pressed by chance allows nothing.
TEST_F(FileTransferWindowsTest, OperationQuestionConsentsOnlyToYes) {
  struct Case {
    const char* name;
    int command;  // 0: the Enter key; -1: the window closed
    Answer answer;
  };
  const Case cases[] = {{"Enter", 0, Answer::No},
                        {"Yes", IDC_FTS_OPERATION_YES, Answer::Yes},
                        {"Yes for All", IDC_FTS_OPERATION_YES_ALL, Answer::YesForAll},
                        {"No", IDC_FTS_OPERATION_NO, Answer::No},
                        {"Escape", win::IDCANCEL, Answer::No},
                        {"closed", -1, Answer::No}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each round a text of its own (x0, x1 and so on), which WaitForDialog needs
    // to tell the rounds apart.
    const std::string text = "Do you want to allow deletion of\r\n\r\n< C:\\tmp\\x" + std::to_string(round++) + " > ?";
    // launch::async is needed: a deferred call would not run until get(), and the wait for the
    // dialog below would find nothing. text is captured by reference and outlives the future
    // declared after it.
    std::future<Answer> answer = std::async(std::launch::async, [&] { return AskFileOperationDialog(text); });
    const win::HWND dialog = WaitForDialog(IDC_FTS_OPERATION_TEXT, text);
    ASSERT_NE(dialog, nullptr);
    if (c.command == 0) PressEnter(dialog);
    else if (c.command < 0) win::PostMessage(dialog, win::WM_CLOSE, 0, 0);
    else win::PostMessage(dialog, win::WM_COMMAND, win::WPARAM(c.command), 0);
    // get() alone would block for as long as the dialog stays open; the limit turns an unanswered
    // question into a failure.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.answer);
  }
}

// The result tells how consent came about: 0 is a rejection, 1 an acceptance by the user and 2 an
// acceptance by time-out. acceptOnTimeout also changes what Enter does, not just what happens at
// the end of the countdown.
TEST_F(FileTransferWindowsTest, AcceptDialogCountsDownAndEnterRejectsUnlessItAcceptsOnTimeOut) {
  struct Case {
    const char* name;
    bool acceptOnTimeout;
    int command;  // 0: Enter; -1: every second passes
    int result;
  };
  const Case cases[] = {{"Enter rejects", false, 0, 0},
                        {"time-out rejects", false, -1, 0},
                        {"Accept", false, IDC_FTS_ACCEPT_YES, 1},
                        {"Enter accepts with accept on time-out", true, 0, 1},
                        {"time-out accepts", true, -1, 2},
                        {"Reject", true, IDC_FTS_ACCEPT_NO, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vncAcceptDialog dialog(3, c.acceptOnTimeout);
    std::future<int> result = std::async(std::launch::async, [&] { return dialog.DoDialog(); });
    // Waiting for "AutoReject:3" or "AutoAccept:3" also checks that the countdown starts at the
    // number given and names the right outcome.
    const win::HWND hwnd = WaitForDialog(IDC_FTS_ACCEPT_COUNTDOWN,
                                         std::string(c.acceptOnTimeout ? "AutoAccept:" : "AutoReject:") + "3");
    ASSERT_NE(hwnd, nullptr);
    if (c.command == 0) {
      PressEnter(hwnd);
    } else if (c.command > 0) {
      win::PostMessage(hwnd, win::WM_COMMAND, win::WPARAM(c.command), 0);
    } else {
      // Posted timer messages stand in for the seconds, so the test need not wait for them. Four
      // are sent for a countdown of 3, so that it runs out whether the end comes at zero or one
      // tick later.
      for (int i = 0; i < 4; ++i) win::PostMessage(hwnd, win::WM_TIMER, 1, 0);
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), c.result);
  }
}

// A session that only counts being ended.
class CountingClient : public vncClient {
 public:
  void Kill() override { ++kills; }
  // Atomic because the window's thread may end the session while the test's thread reads the
  // count.
  std::atomic<int> kills{0};
};

std::string LogText(win::HWND log) {
  char text[4096] = {};
  win::GetDlgItemText(log, IDC_FTS_LOG_TEXT, text, sizeof text);
  return text;
}

// Follows one log window through its life: Opened, a line added before there is a window, Show,
// minimise, show again, forbid and Closed. The window works on its own, so the test polls for each
// change that a message or Show brings about.
TEST_F(FileTransferWindowsTest, LogWindowShowsEventsMinimisesOnCloseAndForbids) {
  CountingClient client;
  FileTransferWindows windows;
  vncFileTransfer transfer(client, windows);
  windows.Opened(client, transfer);
  windows.AddLine(client, "read file C:\\a\r\n");
  windows.Show(client);
  win::HWND log = nullptr;
  ASSERT_TRUE(servertest::WaitUntil([&] { return (log = windows.LogWindow(client)) != nullptr; }));
  EXPECT_TRUE(servertest::WaitUntil([&] { return LogText(log) == "read file C:\\a\r\n"; })) << LogText(log);
  windows.AddLine(client, "delete C:\\b\r\n");
  // The new line must come after the first one, which was added before Show and has to be kept
  // until there is a window.
  EXPECT_TRUE(servertest::WaitUntil([&] { return LogText(log) == "read file C:\\a\r\ndelete C:\\b\r\n"; }));

  // Closing only minimises it; the session panel's next start shows it again.
  win::PostMessage(log, win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(servertest::WaitUntil([&] { return win::IsIconic(log) != win::FALSE; }));
  EXPECT_TRUE(win::IsWindow(log));
  windows.Show(client);
  EXPECT_TRUE(servertest::WaitUntil([&] { return win::IsIconic(log) == win::FALSE; }));
  // The same handle shows that the window was restored and not made a second time.
  EXPECT_EQ(windows.LogWindow(client), log);

  // A viewer that told no version cannot be forbidden file transfer: its session ends.
  win::PostMessage(log, win::WM_COMMAND, IDC_FTS_LOG_FORBID, 0);
  EXPECT_TRUE(servertest::WaitUntil([&] { return client.kills.load() == 1; }));
  windows.Closed(client);
  // Checked without polling: the window must be gone by the time Closed returns, as the session it
  // belongs to may end right after.
  EXPECT_FALSE(win::IsWindow(log));
  EXPECT_EQ(windows.LogWindow(client), nullptr);
}

}  // namespace
