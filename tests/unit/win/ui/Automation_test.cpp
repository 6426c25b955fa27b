// The automation socket: a dialog with every control kind driven as a user would (type, click,
// check, select) and read back; message boxes answered by a client; the halvek-auto tool against a
// real second process.
#include "win/ui/Automation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/unit/win/ui/FixtureDialogs.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageBox.h"

namespace {

using namespace win;
using nlohmann::json;

// What the dialog's procedure saw when OK was pressed.
struct Outcome {
  std::string name;
  UINT remember = 0;
  UINT slow = 0;
  // Selections count from 0, so -1 marks a value that OK never filled in.
  LRESULT scale = -1;
  LRESULT list = -1;
  LRESULT row = -1;
  LRESULT tab = -1;
  LRESULT quality = -1;
  // The whole wParam is kept: control id in the low word, notification code in the high word. The
  // test can then look for the exact pair.
  std::vector<WPARAM> commands;
  std::vector<UINT> notes;
  std::atomic<int> scrolls{0};
};

// Fills the controls on WM_INITDIALOG, records the notifications that arrive, and on OK copies the
// state of the controls into the Outcome. It runs on the UI thread, so the test reads the Outcome
// after joining that thread.
INT_PTR ControlsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // lParam is the Outcome pointer given to DialogBoxIndirectParam. It comes with this message
    // alone, so it is stored in the dialog for the later ones.
    SetWindowLongPtr(dialog, DWLP_USER, lParam);
    for (const char* s : {"50", "100", "200"}) SendDlgItemMessage(dialog, IDC_SCALE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    for (const char* s : {"red", "green"}) SendDlgItemMessage(dialog, IDC_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    LVCOLUMN column{LVCF_TEXT, 0, 60, "Host"};
    SendDlgItemMessage(dialog, IDC_TABLE, LVM_INSERTCOLUMN, 0, reinterpret_cast<LPARAM>(&column));
    for (const char* s : {"alpha", "beta"}) {
      // Index 99 lies past the end, so each row is appended: alpha becomes row 0 and beta row 1.
      LVITEM item{LVIF_TEXT, 99, 0, 0, 0, const_cast<char*>(s)};
      SendDlgItemMessage(dialog, IDC_TABLE, LVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&item));
    }
    for (const char* s : {"General", "Network"}) {
      TCITEM tab{TCIF_TEXT, 0, 0, const_cast<char*>(s)};
      // Position 9 is past the end as well, giving General index 0 and Network index 1.
      SendDlgItemMessage(dialog, IDC_TABS, TCM_INSERTITEM, 9, reinterpret_cast<LPARAM>(&tab));
    }
    // The range has to include 7, the position the test selects.
    SendDlgItemMessage(dialog, IDC_QUALITY, TBM_SETRANGE, TRUE, MAKELPARAM(0, 9));
    TBBUTTON button;
    button.idCommand = 600;
    button.iString = "Refresh";
    SendDlgItemMessage(dialog, IDC_TOOLS, TB_ADDBUTTONS, 1, reinterpret_cast<LPARAM>(&button));
    SendDlgItemMessage(dialog, IDC_STATUS, SB_SETTEXT, 0, reinterpret_cast<LPARAM>("Ready"));
    return TRUE;
  }
  auto* out = reinterpret_cast<Outcome*>(GetWindowLongPtr(dialog, DWLP_USER));
  // Messages can arrive before WM_INITDIALOG has stored the pointer; they get the default
  // handling.
  if (out == nullptr) return FALSE;
  switch (message) {
    case WM_COMMAND:
      // Recorded before the OK check, so commands from the other controls are kept too.
      out->commands.push_back(wParam);
      if (LOWORD(wParam) == IDOK) {
        char name[64];
        GetDlgItemText(dialog, IDC_NAME, name, sizeof name);
        out->name = name;
        // The states are read before EndDialog, since the controls go away with the dialog.
        out->remember = IsDlgButtonChecked(dialog, IDC_REMEMBER);
        out->slow = IsDlgButtonChecked(dialog, IDC_SLOW);
        out->scale = SendDlgItemMessage(dialog, IDC_SCALE, CB_GETCURSEL, 0, 0);
        out->list = SendDlgItemMessage(dialog, IDC_LIST, LB_GETCURSEL, 0, 0);
        // Starting from -1 searches from the first row, and the result is the first selected row
        // or -1.
        out->row = SendDlgItemMessage(dialog, IDC_TABLE, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED);
        out->tab = SendDlgItemMessage(dialog, IDC_TABS, TCM_GETCURSEL, 0, 0);
        out->quality = SendDlgItemMessage(dialog, IDC_QUALITY, TBM_GETPOS, 0, 0);
        EndDialog(dialog, IDOK);
      }
      return TRUE;
    case WM_NOTIFY:
      // Notification structures begin with an NMHDR, so the code can be read without knowing which
      // control sent it.
      out->notes.push_back(reinterpret_cast<const NMHDR*>(lParam)->code);
      return TRUE;
    case WM_HSCROLL:
      ++out->scrolls;
      return TRUE;
    default:
      return FALSE;
  }
}

// The members are built before SetUp and destroyed after TearDown, so the root folder is there for
// as long as the automation socket is open.
class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartAutomation()); }
  void TearDown() override { StopAutomation(); }

  // Connects to this very process by its own pid, so requests take the same socket path as those
  // of another process. A failure is reported here, but null is still returned and callers must
  // check it.
  std::unique_ptr<AutomationClient> Connect() {
    std::string error;
    auto client = AutomationClient::Connect(static_cast<DWORD>(getpid()), &error);
    EXPECT_NE(client, nullptr) << error;
    return client;
  }

  uitest::TempRoot root_;
  uitest::Watchdog watchdog_{std::chrono::seconds(60)};
};

// The hwnd of this process's top-level window with the title, through the socket.
std::uint64_t WaitForWindow(AutomationClient& client, const std::string& title) {
  // Polls because the window is made on another thread: 4000 tries 5 ms apart, at least 20 s in
  // all. 0 means it never appeared.
  for (int i = 0; i < 4000; ++i) {
    const json reply = client.Request({{"op", "windows"}});
    for (const json& w : reply.value("windows", json::array())) {
      // Waiting for visible as well as the title avoids taking a dialog that has been created but
      // not yet shown.
      if (w.value("text", "") == title && w.value("visible", false)) return w["hwnd"].get<std::uint64_t>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// A failed request gives an empty object. Indexing that with a missing key yields null, so a
// comparison in the test fails without throwing.
json Control(AutomationClient& client, std::uint64_t dialog, int id) {
  const json reply = client.Request({{"op", "get"}, {"hwnd", dialog}, {"id", id}});
  return reply.value("window", json::object());
}

// The dialog runs its modal loop on one thread while this one drives it as a client. Every change
// is checked twice: read back through the socket, and later as the dialog procedure saw it.
TEST_F(AutomationTest, EveryControlKindDrivenAndReadThroughTheSocket) {
  Outcome outcome;
  std::atomic<INT_PTR> result{0};
  std::thread ui([&] {
    result = DialogBoxIndirectParam(fixtures::DialogTemplates()[0], nullptr, ControlsProc, reinterpret_cast<LPARAM>(&outcome));
  });
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::uint64_t dialog = WaitForWindow(*client, "Every control");
  ASSERT_NE(dialog, 0u);
  // Takes the request by value, as it adds the window to it. The default of false makes a reply
  // without an "ok" field count as a failure.
  auto ok = [&](json request) {
    request["hwnd"] = dialog;
    const json reply = client->Request(request);
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
  };
  ok({{"op", "type"}, {"id", IDC_NAME}, {"text", "pc-17"}});
  ok({{"op", "type"}, {"id", IDC_SECRET}, {"text", "hunter2"}});
  // Check sets a given state, while click, used on the next control, acts like a press of the
  // mouse.
  ok({{"op", "check"}, {"id", IDC_REMEMBER}, {"state", 1}});
  ok({{"op", "click"}, {"id", IDC_SLOW}});
  // Indexes count from 0, so 2 picks "200", the last of the three entries.
  ok({{"op", "select"}, {"id", IDC_SCALE}, {"index", 2}});
  ok({{"op", "select"}, {"id", IDC_LIST}, {"index", 1}});
  ok({{"op", "select"}, {"id", IDC_TABLE}, {"index", 1}});
  ok({{"op", "select"}, {"id", IDC_TABS}, {"index", 1}});
  ok({{"op", "select"}, {"id", IDC_QUALITY}, {"index", 7}});
  // Toolbar buttons have no window of their own, so the button is named by its command, the 600 it
  // was added with.
  ok({{"op", "click"}, {"id", IDC_TOOLS}, {"command", 600}});
  ok({{"op", "type"}, {"id", IDC_HOST}, {"text", "example"}});
  // Out of range, read-only and wrong kinds fail or change nothing.
  EXPECT_FALSE(client->Request({{"op", "select"}, {"hwnd", dialog}, {"id", IDC_SCALE}, {"index", 9}}).value("ok", true));
  // The request itself succeeds, but the text must stay "fixed", which is checked further down.
  ok({{"op", "type"}, {"id", IDC_SHOWN}, {"text", "more"}});
  // In these refusals the default is true, so a reply without an "ok" field fails the test too.
  // The connection has to stay usable after them.
  EXPECT_FALSE(client->Request({{"op", "get"}, {"hwnd", dialog}, {"id", 4242}}).value("ok", true));
  EXPECT_FALSE(client->Request({{"op", "nonsense"}}).value("ok", true));

  // Read everything back (the reads are sent, so the posted clicks before them have run).
  json controls = client->Request({{"op", "controls"}, {"hwnd", dialog}});
  ASSERT_TRUE(controls.value("ok", false));
  EXPECT_EQ(controls["controls"].size(), fixtures::DialogTemplates()[0].items.size());
  EXPECT_EQ(Control(*client, dialog, IDC_NAME)["text"], "pc-17");
  EXPECT_EQ(Control(*client, dialog, IDC_SHOWN)["text"], "fixed");
  const json secret = Control(*client, dialog, IDC_SECRET);
  EXPECT_FALSE(secret.contains("text"));  // a password never leaves the process
  // The length of "hunter2" is still reported, which shows that the typing arrived.
  EXPECT_EQ(secret["length"], 7);
  EXPECT_EQ(Control(*client, dialog, IDC_REMEMBER)["checked"], 1);
  EXPECT_EQ(Control(*client, dialog, IDC_SLOW)["checked"], 1);
  EXPECT_EQ(Control(*client, dialog, IDC_FAST)["checked"], 0);
  EXPECT_EQ(Control(*client, dialog, IDC_SCALE)["text"], "200");
  EXPECT_EQ(Control(*client, dialog, IDC_LIST)["items"], json({"red", "green"}));
  // A table reports its selection as a list, the tabs below as a single number.
  EXPECT_EQ(Control(*client, dialog, IDC_TABLE)["selected"], json({1}));
  EXPECT_EQ(Control(*client, dialog, IDC_TABS)["selected"], 1);
  EXPECT_EQ(Control(*client, dialog, IDC_QUALITY)["position"], 7);
  EXPECT_EQ(Control(*client, dialog, IDC_TOOLS)["buttons"][0]["tip"], "Refresh");
  EXPECT_EQ(Control(*client, dialog, IDC_STATUS)["parts"][0], "Ready");
  EXPECT_EQ(Control(*client, dialog, IDC_HOST)["text"], "example");
  EXPECT_EQ(Control(*client, dialog, IDC_PROGRESS)["kind"], "progress");
  EXPECT_EQ(Control(*client, dialog, IDC_PICTURE)["kind"], "picture");
  EXPECT_EQ(Control(*client, dialog, IDC_PAINTED)["kind"], "owner-drawn");
  EXPECT_EQ(Control(*client, dialog, IDC_HISTORY)["kind"], "richedit");

  ok({{"op", "click"}, {"id", IDOK}});
  // Joining comes before the checks because the dialog procedure writes the Outcome without a
  // lock.
  ui.join();
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(outcome.name, "pc-17");
  EXPECT_EQ(outcome.remember, BST_CHECKED);
  EXPECT_EQ(outcome.slow, BST_CHECKED);
  EXPECT_EQ(outcome.scale, 2);
  EXPECT_EQ(outcome.list, 1);
  EXPECT_EQ(outcome.row, 1);
  EXPECT_EQ(outcome.tab, 1);
  EXPECT_EQ(outcome.quality, 7);
  EXPECT_EQ(outcome.scrolls, 2);  // TB_THUMBPOSITION, then TB_ENDTRACK
  // Looks for the whole wParam, so the right control with the wrong notification does not count.
  auto has = [&](WPARAM w) { return std::find(outcome.commands.begin(), outcome.commands.end(), w) != outcome.commands.end(); };
  EXPECT_TRUE(has(MAKEWPARAM(IDC_NAME, EN_CHANGE)));
  EXPECT_TRUE(has(MAKEWPARAM(IDC_REMEMBER, BN_CLICKED)));
  EXPECT_TRUE(has(MAKEWPARAM(IDC_SCALE, CBN_SELCHANGE)));
  EXPECT_TRUE(has(MAKEWPARAM(IDC_LIST, LBN_SELCHANGE)));
  // BN_CLICKED is 0, so this is plainly 600, the toolbar button's command.
  EXPECT_TRUE(has(MAKEWPARAM(600, BN_CLICKED)));
  EXPECT_TRUE(has(MAKEWPARAM(IDC_HOST, CBN_EDITCHANGE)));
  EXPECT_NE(std::find(outcome.notes.begin(), outcome.notes.end(), TCN_SELCHANGE), outcome.notes.end());
  EXPECT_NE(std::find(outcome.notes.begin(), outcome.notes.end(), LVN_ITEMCHANGED), outcome.notes.end());
}

TEST_F(AutomationTest, MessageBoxWaitsForTheClientsAnswer) {
  std::atomic<int> answer{0};
  // MessageBox blocks until it is answered, so it needs a thread of its own.
  std::thread box([&] { answer = MessageBox(nullptr, "Close the session?", "Orvane", MB_YESNO | MB_ICONQUESTION); });
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  json boxes;
  for (int i = 0; i < 4000; ++i) {
    boxes = client->Request({{"op", "boxes"}})["boxes"];
    // The box may not be up yet on the first tries. A missing list reads as null, which also
    // counts as empty.
    if (!boxes.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], "Close the session?");
  EXPECT_EQ(boxes[0]["caption"], "Orvane");
  // An unknown box number must be refused without closing the real one, which the next request
  // still has to answer.
  EXPECT_FALSE(client->Request({{"op", "answer"}, {"box", 999}, {"answer", IDNO}}).value("ok", true));
  EXPECT_TRUE(client->Request({{"op", "answer"}, {"box", boxes[0]["box"]}, {"answer", IDNO}}).value("ok", false));
  box.join();
  EXPECT_EQ(answer, IDNO);
}

TEST_F(AutomationTest, SocketIsOwnerOnlyAndBoundsRequests) {
  struct stat st {};
  ASSERT_EQ(stat(AutomationSocketPath(static_cast<DWORD>(getpid())).c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // A line beyond the limit ends the connection instead of being buffered.
  json big = {{"op", "windows"}, {"pad", std::string(kMaxAutomationRequest + 10, 'x')}};
  EXPECT_FALSE(client->Request(big, 5000).value("ok", true));
  // The oversized request may cost its own connection but not the server, so a new client must be
  // served.
  auto again = Connect();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->Request({{"op", "windows"}}).value("ok", false));
  EXPECT_FALSE(again->Request({{"op", "get"}, {"hwnd", "not a number"}}).value("ok", true));
  // Clients that went make room: many short connections, one after another, are all served.
  for (int n = 0; n < 40; ++n) {
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
      // The client is destroyed at the end of each attempt, which closes its connection before the
      // next is opened.
      auto brief = Connect();
      served = brief != nullptr && brief->Request({{"op", "windows"}}, 2000).value("ok", false);
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(served) << "connection " << n;
  }
}

TEST_F(AutomationTest, PictureOfADialogIsSavedAsPng) {
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    DialogTemplate visible = fixtures::DialogTemplates()[0];
    // CreateDialogIndirectParam, unlike the modal call, does not show the dialog by itself, and
    // WaitForWindow accepts visible windows only.
    visible.style |= WS_VISIBLE;
    HWND dialog = CreateDialogIndirectParam(visible, nullptr, [](HWND, UINT m, WPARAM, LPARAM) -> INT_PTR {
      return m == WM_INITDIALOG ? TRUE : FALSE;
    }, 0);
    RunModalLoop([&] { return stop.load(); });
    DestroyWindow(dialog);
  });
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::uint64_t dialog = WaitForWindow(*client, "Every control");
  ASSERT_NE(dialog, 0u);
  const std::string path = (root_.path() / "dialog.png").string();
  // A relative path must be refused; the test asks for the real picture with an absolute one.
  EXPECT_FALSE(client->Request({{"op", "picture"}, {"hwnd", dialog}, {"path", "relative.png"}}).value("ok", true));
  const json reply = client->Request({{"op", "picture"}, {"hwnd", dialog}, {"path", path}});
  // Set before the close request: the loop must find it true when the message wakes it, or it
  // could go back to waiting.
  stop = true;
  client->Request({{"op", "close"}, {"hwnd", dialog}});  // wakes the loop
  ui.join();
  // Checked after the join, so a failed picture does not leave the test while the UI thread still
  // runs.
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  // The PNG signature, then IHDR with the dialog's size in pixels (480 × 390).
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // 8 bytes of signature, 4 of chunk length, 4 of chunk type, then width and height of 4 each.
  unsigned char head[24];
  ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
  std::fclose(f);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 12, 4), "IHDR");
  // PNG stores numbers with the high byte first: 480 is 00 00 01 E0, which gives 256 + 224.
  auto be32 = [&](int at) { return head[at] << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3]; };
  EXPECT_EQ(be32(16), 480);
  EXPECT_EQ(be32(20), 390);
}

// Runs the tool and gives its output line and exit status.
std::pair<json, int> Tool(const std::string& args) {
  const std::string command = std::string(HALVEK_AUTO_TOOL) + " " + args;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {json(), -1};
  char line[65536];
  std::string out;
  while (std::fgets(line, sizeof line, p) != nullptr) out += line;
  const int status = pclose(p);
  // Exceptions are off, so output that is not JSON gives a discarded value and the caller's checks
  // fail normally.
  json parsed = json::parse(out, nullptr, false);
  // pclose returns a wait status, so the exit code has to be taken out of it; -1 stands for a tool
  // that did not exit by itself.
  return {parsed, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(AutomationTool, ListsWindowsAndClicksAButtonOfAnotherProcess) {
  uitest::TempRoot root;
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's stdout becomes the pipe, over which its "ready" and "clicked" lines arrive.
    dup2(out[1], 1);
    close(out[0]);
    execl(HALVEK_AUTO_CHILD, HALVEK_AUTO_CHILD, static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the copy of the test process without running its
    // cleanup or the remaining tests.
    _exit(127);
  }
  // With the write end closed here, a child that dies early gives end of file below instead of a
  // read that waits forever.
  close(out[1]);
  FILE* from = fdopen(out[0], "r");
  char line[256] = {};
  // The child prints this line after its socket is open, so the tool cannot come too early. The
  // pid survives execl and must equal the one fork gave.
  ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
  ASSERT_EQ(std::string(line), "ready " + std::to_string(child) + "\n");
  const std::string pid = "--pid " + std::to_string(child);

  auto [pids, pidsStatus] = Tool("pids");
  EXPECT_EQ(pidsStatus, 0);
  EXPECT_EQ(pids, json({child}));
  auto [windows, status] = Tool(pid + " windows");
  ASSERT_EQ(status, 0) << windows.dump();
  ASSERT_EQ(windows["windows"].size(), 1u);
  EXPECT_EQ(windows["windows"][0]["text"], "Every control");
  EXPECT_EQ(windows["windows"][0]["class"], kDialogClass);
  const std::string dialog = "hwnd=" + std::to_string(windows["windows"][0]["hwnd"].get<std::uint64_t>());
  auto [typed, typedStatus] = Tool(pid + " type " + dialog + " id=" + std::to_string(IDC_NAME) + " text=from-the-tool");
  EXPECT_EQ(typedStatus, 0) << typed.dump();
  auto [missing, missingStatus] = Tool(pid + " click " + dialog + " id=4242");
  EXPECT_EQ(missingStatus, 1);
  EXPECT_FALSE(missing.value("ok", true));
  // 1 is IDOK, on which the child prints the name field and leaves its message loop.
  auto [clicked, clickStatus] = Tool(pid + " click " + dialog + " id=1");
  EXPECT_EQ(clickStatus, 0) << clicked.dump();
  ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
  EXPECT_STREQ(line, "clicked from-the-tool\n");
  int childStatus = 0;
  // The child must be gone before the last listing, which expects its socket to have disappeared.
  ASSERT_EQ(waitpid(child, &childStatus, 0), child);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
  fclose(from);
  EXPECT_EQ(Tool("pids").first, json::array());  // the socket went with the process
}

}  // namespace
