// Headless message boxes: default buttons, scripted answers and records, from any thread.
#include "win/ui/MessageBox.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/core/DebugOutput.h"
#include "win/ui/Errors.h"

namespace {

using namespace win;
using namespace std::chrono_literals;

// Runs one table twice, first with no script and then under a MessageBoxScript, so the two
// expected columns differ only through the script.
TEST(MessageBox, WithoutADisplayAQuestionChangesNothingAndIsLogged) {
  struct Case {
    UINT type;
    int unanswered;  // no display, no script: no one can answer
    int scripted;    // a script with nothing queued: the default button
  };
  // An unanswered box ignores the default button, while a scripted one follows it.
  // MB_ABORTRETRYIGNORE with MB_DEFBUTTON2 gives IDABORT unanswered but IDRETRY under the script;
  // plain MB_YESNO gives IDNO unanswered and IDYES under the script.
  const Case cases[] = {
      {MB_OK, IDOK, IDOK},
      {MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_SERVICE_NOTIFICATION, IDOK, IDOK},
      {MB_OKCANCEL, IDCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL, IDCANCEL},
      {MB_ABORTRETRYIGNORE, IDABORT, IDABORT},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDABORT, IDRETRY},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDABORT, IDIGNORE},
      {MB_YESNOCANCEL | MB_ICONQUESTION, IDCANCEL, IDYES},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL, IDCANCEL},
      {MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING, IDNO, IDNO},
      {MB_YESNO | MB_ICONQUESTION, IDNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON3, IDNO, IDYES},  // beyond the buttons: the first
      {MB_RETRYCANCEL | MB_TASKMODAL, IDCANCEL, IDRETRY},
      {MB_RETRYCANCEL | MB_DEFBUTTON2 | MB_ICONERROR, IDCANCEL, IDCANCEL},
      {MB_CANCELTRYCONTINUE, IDCANCEL, IDCANCEL},
  };
  {
    // The capture lives only in this block, so it holds the strings of the unscripted calls alone.
    // The size check below therefore demands one string for each box, no more and no fewer.
    DebugOutputCapture log;
    for (const Case& c : cases) EXPECT_EQ(MessageBox(nullptr, "Start the update?", "Strovin", c.type), c.unanswered) << c.type;
    const auto lines = log.Strings();
    ASSERT_EQ(lines.size(), std::size(cases)) << "every unanswered box is logged";
    EXPECT_NE(lines[0].find("Strovin"), std::string::npos);
    EXPECT_NE(lines[0].find("Start the update?"), std::string::npos);
  }

  // A script with nothing queued records the boxes and answers with the default, as before.
  MessageBoxScript script;
  for (const Case& c : cases) EXPECT_EQ(MessageBox(nullptr, "text", "caption", c.type), c.scripted) << c.type;
  const auto records = script.Records();
  ASSERT_EQ(records.size(), std::size(cases));
  // Records come in call order, so index i pairs each record with the case that asked for it.
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].type, cases[i].type);
    EXPECT_EQ(records[i].answer, cases[i].scripted);
  }
}

TEST(MessageBox, QueuedAnswersAreUsedInOrderAndEveryBoxIsRecorded) {
  uitest::Handler none;
  HWND owner = uitest::MakeWindow(&none);
  MessageBoxScript script;
  // Both queued answers differ from the default of the box that takes them: MB_YESNO would give
  // IDYES and MB_RETRYCANCEL would give IDRETRY. A box that skipped the queue would show up here.
  script.Push(IDNO);
  script.Push(IDCANCEL);
  EXPECT_EQ(MessageBox(owner, "Save the settings?", "Halvek Remote", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(MessageBox(nullptr, "Retry the connection?", nullptr, MB_RETRYCANCEL), IDCANCEL);
  EXPECT_EQ(MessageBox(nullptr, "Done", "Orvane", MB_OK), IDOK);  // queue empty: default
  const auto records = script.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].owner, owner);
  EXPECT_EQ(records[0].text, "Save the settings?");
  EXPECT_EQ(records[0].caption, "Halvek Remote");
  EXPECT_EQ(records[0].type, MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(records[0].threadId, GetCurrentThreadId());
  EXPECT_EQ(records[1].caption, "Error");  // no caption given
  EXPECT_EQ(records[1].answer, IDCANCEL);
  EXPECT_EQ(records[2].answer, IDOK);
  DestroyWindow(owner);
}

TEST(MessageBox, BoxesOfOtherThreadsAreAnsweredByTheAnswerer) {
  uitest::Watchdog watchdog;
  MessageBoxScript script;
  // Says IDYES to "Ask" although MB_DEFBUTTON2 makes No the default there, so falling back to the
  // default button would fail the test.
  script.SetAnswerer([](const MessageBoxRecord& box) { return box.caption == "Ask" ? IDYES : IDOK; });
  int asked = 0;
  int told = 0;
  DWORD threadId = 0;
  std::thread worker([&] {
    threadId = GetCurrentThreadId();
    asked = MessageBox(nullptr, "Accept the session?", "Ask", MB_YESNO | MB_DEFBUTTON2);
    told = MessageBox(nullptr, "Session ended", "Tell", MB_OK | MB_ICONINFORMATION);
  });
  ASSERT_TRUE(script.WaitForBoxes(2, 10s));
  // The join must come before the checks: asked, told and threadId are plain variables written by
  // the worker, and two recorded boxes alone do not show that the second call has returned.
  worker.join();
  EXPECT_EQ(asked, IDYES);
  EXPECT_EQ(told, IDOK);
  const auto records = script.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].threadId, threadId);
  EXPECT_EQ(records[0].text, "Accept the session?");
  EXPECT_EQ(records[1].caption, "Tell");
}

TEST(MessageBox, FailuresGiveZero) {
  MessageBoxScript script;
  script.Push(IDYES);  // not a button of an OK box
  SetLastError(0);
  EXPECT_EQ(MessageBox(nullptr, "t", "c", MB_OK), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // MB_CANCELTRYCONTINUE, value 6, is the highest box type, so 7 names none.
  EXPECT_EQ(MessageBox(nullptr, "t", "c", 7), 0);  // no such type
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  uitest::Handler none;
  HWND owner = uitest::MakeWindow(&none);
  // Destroying the window first leaves a handle that was once valid, which is what the owner check
  // has to refuse.
  DestroyWindow(owner);
  EXPECT_EQ(MessageBox(owner, "t", "c", MB_OK), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The first box counts although its queued answer was refused. The unknown type and the dead
  // owner are turned down before anything is recorded, so three calls leave one record.
  EXPECT_EQ(script.Records().size(), 1u);  // only the box that was shown
}

}  // namespace
