// The technician tools window of a windowed session against a scripted served side: the requests
// of its pages and buttons on the wire, one at a time, the results in its lists and output, the
// questions before acting, the error texts, over-long results, and the window's hand-over
// between two sessions.
#include "vncviewer/support/ToolsWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/unit/vncviewer/LoopbackGateway.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "morvex/vncServer.h"
#include "vncviewer/ViewerGateway.h"
#include "vncviewer/ViewerSocket.h"
#include "vncviewer/ViewerWindows.h"
#include "win/display/Keys.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace {

using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

constexpr int kW = 48, kH = 36;
constexpr int kButtonsId = 40018, kToolsCommand = 41120;
constexpr int kTabs = 200, kProcesses = 201, kServices = 202, kOutput = 203, kCommandLine = 204, kRefresh = 205,
              kEndProcess = 206, kRestart = 209, kRun = 210, kStatus = 211;

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct Request {
  std::uint16_t kind = 0;
  std::string text;
  bool ok = false;
};

Bytes Result(std::uint16_t kind, std::uint32_t status, const std::string& text) {
  Bytes b = {7, 30, std::uint8_t(kind >> 8), std::uint8_t(kind), std::uint8_t(status >> 24), std::uint8_t(status >> 16),
             std::uint8_t(status >> 8), std::uint8_t(status)};
  const auto n = std::uint32_t(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(n >> shift));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// A windowed session with its own window thread against a server of the extended protocol, at
// an address or, through the gateway, at a partner ID.
class ToolsSession {
 public:
  explicit ToolsSession(const std::string& host = "127.0.0.1")
      : peer_([](PeerSide& s) {
          s.Write(viewertest::Version(236));
          s.Read(12);
          s.U32(1);
          s.Read(1);
          s.Read(4);
          s.Write(viewertest::ServerInit(kW, kH, "tools"));
          s.Read(20);
          const Bytes head = s.Read(4);
          if (head.size() == 4) s.Read((std::size_t(head[2]) << 8 | head[3]) * 4);
        }) {
    peer_.KeepOpenAfterScript();
    if (host.find('.') == std::string::npos) {
      gateway_ = std::make_unique<viewertest::LoopbackGateway>(peer_.port());
      server_ = std::make_unique<vncServer>();
      server_->SetUseGateway(true);
    }
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started, host] {
      auto conn = NewWindowedConnection(VNCOptions{}, 0, host, peer_.port(), server_.get());
      if (conn->Run() != 1) {
        started.set_value(false);
        ended_ = true;
        return;
      }
      ClientConnection* c = conn.release();  // the frame's WM_DESTROY deletes it
      frame_ = c->FrameWindow();
      host_ = c->ToolbarHost();
      conn_ = c;
      started.set_value(true);
      RunSessionMessageLoop();
      ended_ = true;
    });
    ok_ = ready.get();
    peer_.Join();
    side_ = std::make_unique<PeerSide>(peer_.fd());
    // The opening: SetServerInput, the two session values, the first full update request.
    opened_ = ok_ && side_->Read(4 + 8 + 2 * 13).size() == 38 && side_->Read(10).size() == 10;
  }
  ~ToolsSession() {
    if (!ended_ && win::IsWindow(frame_)) win::PostMessage(frame_, win::WM_CLOSE, 0, 0);
    WaitFor([this] { return ended_.load(); });
    if (thread_.joinable()) thread_.join();
    gateway_.reset();
    server_.reset();
  }
  bool ok() const { return ok_ && opened_; }
  bool Ended() { return WaitFor([this] { return ended_.load(); }); }
  win::HWND Frame() const { return frame_; }

  // Clicks the toolbar's tools button; the command has run when this returns.
  void ClickTools() {
    WaitFor([&] {
      const win::HWND b = win::GetDlgItem(host_, kButtonsId);
      return b != nullptr && win::SendMessage(b, win::TB_BUTTONCOUNT, 0, 0) > 0;
    });
    win::SendMessage(win::GetDlgItem(host_, kButtonsId), win::detail::kAutoClick, kToolsCommand, 0);
  }
  // Opens the tools window from the toolbar; the window asks for the process list at once.
  win::HWND OpenTools() {
    ClickTools();
    win::HWND tools = nullptr;
    WaitFor([&] { return (tools = ToolsWindowHandle()) != nullptr; });
    return tools;
  }
  // The next tool request; key releases, pointer events and update requests before it are skipped.
  Request NextRequest() {
    Request r;
    for (int i = 0; i < 64; ++i) {
      const Bytes type = side_->Read(1);
      if (type.empty()) return r;
      if (type[0] == 4) { side_->Read(7); continue; }
      if (type[0] == 3) { side_->Read(9); continue; }
      if (type[0] == 5) { side_->Read(5); continue; }
      if (type[0] != 7) return r;
      const Bytes head = side_->Read(11);
      if (head.size() != 11 || head[0] != 29) return r;
      r.kind = std::uint16_t(head[1] << 8 | head[2]);
      const std::size_t n = std::size_t(head[7]) << 24 | std::size_t(head[8]) << 16 | std::size_t(head[9]) << 8 | head[10];
      const Bytes text = side_->Read(n);
      r.text.assign(text.begin(), text.end());
      r.ok = text.size() == n;
      return r;
    }
    return r;
  }
  // Nothing more was sent: a marker key event the test sends comes next.
  bool NothingSent() {
    conn_->SendKeyEvent(0x55AA, true);
    for (int i = 0; i < 64; ++i) {
      const Bytes type = side_->Read(1);
      if (type.empty()) return false;
      if (type[0] == 4) {
        const Bytes rest = side_->Read(7);
        if (rest.size() == 7 && rest[5] == 0x55 && rest[6] == 0xAA) return true;
        continue;
      }
      if (type[0] == 3) { side_->Read(9); continue; }
      if (type[0] == 5) { side_->Read(5); continue; }
      return false;
    }
    return false;
  }
  void Reply(std::uint16_t kind, std::uint32_t status, const std::string& text) { side_->Write(Result(kind, status, text)); }
  void Write(const Bytes& b) { side_->Write(b); }
  PeerSide& Side() { return *side_; }

 private:
  ScriptedPeer peer_;
  std::unique_ptr<viewertest::LoopbackGateway> gateway_;
  std::unique_ptr<vncServer> server_;  // the gateway's user, for a session by ID
  std::thread thread_;
  std::unique_ptr<PeerSide> side_;
  std::atomic<bool> ended_{false};
  bool ok_ = false, opened_ = false;
  win::HWND frame_ = nullptr, host_ = nullptr;
  ClientConnection* conn_ = nullptr;
};

win::HWND Item(win::HWND tools, int id) { return win::GetDlgItem(tools, id); }

std::string Text(win::HWND hwnd) {
  char buffer[8192] = {};
  win::GetWindowText(hwnd, buffer, sizeof buffer);
  return buffer;
}

int Rows(win::HWND list) { return static_cast<int>(win::SendMessage(list, win::LVM_GETITEMCOUNT, 0, 0)); }

std::string Cell(win::HWND list, int row, int column) {
  char buffer[512] = {};
  win::LVITEM item;
  item.iSubItem = column;
  item.pszText = buffer;
  item.cchTextMax = sizeof buffer;
  win::SendMessage(list, win::LVM_GETITEMTEXT, static_cast<win::WPARAM>(row), reinterpret_cast<win::LPARAM>(&item));
  return buffer;
}

void Select(win::HWND list, int row) { win::SendMessage(list, win::detail::kAutoSelect, static_cast<win::WPARAM>(row), 0); }
void Click(win::HWND tools, int id) { win::SendMessage(Item(tools, id), win::BM_CLICK, 0, 0); }
void Page(win::HWND tools, int page) { win::SendMessage(Item(tools, kTabs), win::detail::kAutoSelect, static_cast<win::WPARAM>(page), 0); }

TEST(ToolListRows, KeepsFullLinesSortsByTheSecondFieldAndLocalisesWords) {
  const std::vector<std::string> words = {"R", "S", "St", "Sp", "P", "O", "A", "M", "D"};
  const auto rows = ToolListRows("2\tbeta\t1\t0\n\n1\tAlpha\t2\t0\nshort\tline\tonly\n3\tgamma\t3\t1\t\n", false, words);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], "Alpha");
  EXPECT_EQ(rows[1][1], "beta");
  EXPECT_EQ(rows[2].size(), 5u);
  const auto services = ToolListRows("b\tB svc\trunning\tauto\na\ta svc\tstopped\tdisabled\nc\tC\tpaused\t?\nd\tD\tweird\tother\n",
                                     true, words);
  ASSERT_EQ(services.size(), 4u);
  EXPECT_EQ(services[0], (std::vector<std::string>{"a", "a svc", "S", "D"}));
  EXPECT_EQ(services[1], (std::vector<std::string>{"b", "B svc", "R", "A"}));
  EXPECT_EQ(services[2], (std::vector<std::string>{"c", "C", "P", "?"}));
  EXPECT_EQ(services[3], (std::vector<std::string>{"d", "D", "weird", "O"}));
  EXPECT_TRUE(ToolListRows("", false, words).empty());
  // A flood of lines is cut to a list a machine could have.
  std::string flood;
  for (int i = 0; i < 70000; ++i) flood += "1\tx\t1\t1\n";
  EXPECT_EQ(ToolListRows(flood, false, words).size(), 65536u);
}

// The bar is built before Ctrl+Alt+F3 switches to view-only: its tools button then opens nothing.
TEST(ToolsWindow, TheButtonOpensNothingOnceTheSessionIsViewOnly) {
  ToolsSession s;
  ASSERT_TRUE(s.ok());
  const win::HWND tools = s.OpenTools();  // the bar is complete, and a click opens the window at once
  ASSERT_NE(tools, nullptr);
  win::SendMessage(tools, win::WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitFor([] { return ToolsWindowHandle() == nullptr; }));
  win::SendMessage(s.Frame(), win::WM_SYSCOMMAND, 41061, 0);  // view-only on
  s.ClickTools();
  EXPECT_EQ(ToolsWindowHandle(), nullptr);
  win::SendMessage(s.Frame(), win::WM_SYSCOMMAND, 41061, 0);  // and off again
  s.ClickTools();
  EXPECT_NE(ToolsWindowHandle(), nullptr);
}

// The window names the customer as the session's title does: a partner ID in its groups of digits.
TEST(ToolsWindow, NamesAPartnerIdAsTheSessionTitleDoes) {
  win::MessageBoxScript boxes;
  ToolsSession s("123456789");
  ASSERT_TRUE(s.ok());
  const win::HWND tools = s.OpenTools();
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(Text(tools), "Tools - 123 456 789");
}

TEST(ToolsWindow, ProcessesOneRequestAtATimeAndEndingAProcess) {
  win::MessageBoxScript boxes;
  ToolsSession s;
  ASSERT_TRUE(s.ok());
  const win::HWND tools = s.OpenTools();
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(Text(tools), "Tools - 127.0.0.1");
  Request r = s.NextRequest();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(ToolsWindowBusy());
  // A second request while the first is outstanding is not sent; the status line says to wait.
  Click(tools, kRefresh);
  EXPECT_EQ(Text(Item(tools, kStatus)), "Wait for the previous action to finish.");
  EXPECT_TRUE(s.NothingSent());

  s.Reply(1, 0, "30\tzsh\t100\t1\n7\tbash\t200\t1\n12\tAwk\t300\t0\nbroken line\n");
  const win::HWND list = Item(tools, kProcesses);
  ASSERT_TRUE(WaitFor([&] { return Rows(list) == 3; }));
  EXPECT_EQ(Cell(list, 0, 1), "Awk");
  EXPECT_EQ(Cell(list, 1, 1), "bash");
  EXPECT_EQ(Cell(list, 2, 1), "zsh");
  EXPECT_EQ(Cell(list, 1, 0), "7");
  EXPECT_EQ(Cell(list, 1, 2), "200");
  EXPECT_FALSE(ToolsWindowBusy());
  EXPECT_EQ(Text(Item(tools, kStatus)), "");

  // End process: asked first (No is the default); No sends nothing.
  Select(list, 1);
  boxes.Push(win::IDNO);
  Click(tools, kEndProcess);
  EXPECT_TRUE(s.NothingSent());
  boxes.Push(win::IDYES);
  Click(tools, kEndProcess);
  r = s.NextRequest();
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.text, "7");
  const auto records = boxes.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].text, "End process bash (PID 7) on the remote computer? Unsaved work in that program will be lost.");
  EXPECT_EQ(records[1].caption, "Halvek Remote");
  EXPECT_EQ(records[1].type, win::MB_YESNO | win::MB_ICONWARNING | win::MB_DEFBUTTON2);
  // Its success asks for the list again.
  s.Reply(2, 0, "");
  r = s.NextRequest();
  EXPECT_EQ(r.kind, 1);
  // A failure is told in a box with the system's text.
  s.Reply(1, 5, "");
  ASSERT_TRUE(boxes.WaitForBoxes(3, std::chrono::seconds(10)));
  EXPECT_EQ(boxes.Records()[2].text, "The remote computer could not do it (error 5): Access is denied.");
  EXPECT_EQ(boxes.Records()[2].type, win::MB_OK | win::MB_ICONWARNING);
  EXPECT_EQ(Rows(list), 3) << "a failure leaves the list";
}

TEST(ToolsWindow, ServicesWithLocalWordsAndAnAction) {
  win::MessageBoxScript boxes;
  ToolsSession s;
  ASSERT_TRUE(s.ok());
  const win::HWND tools = s.OpenTools();
  ASSERT_NE(tools, nullptr);
  ASSERT_EQ(s.NextRequest().kind, 1);
  s.Reply(1, 0, "1\tinit\t1\t0\n");
  ASSERT_TRUE(WaitFor([&] { return !ToolsWindowBusy(); }));
  Page(tools, 1);
  Request r = s.NextRequest();
  EXPECT_EQ(r.kind, 3);
  s.Reply(3, 0, "ssh\tOpenSSH server\trunning\tauto\ncron\tcron daemon\tstopped\tmanual\n");
  const win::HWND list = Item(tools, kServices);
  ASSERT_TRUE(WaitFor([&] { return Rows(list) == 2; }));
  EXPECT_EQ(Cell(list, 0, 0), "cron");
  EXPECT_EQ(Cell(list, 0, 2), "Stopped");
  EXPECT_EQ(Cell(list, 0, 3), "Manual");
  EXPECT_EQ(Cell(list, 1, 2), "Running");
  EXPECT_EQ(Cell(list, 1, 3), "Automatic");
  // Back to processes: its list is filled, so nothing is asked.
  Page(tools, 0);
  Page(tools, 1);
  Select(list, 1);
  boxes.Push(win::IDYES);
  Click(tools, kRestart);
  r = s.NextRequest();
  EXPECT_EQ(r.kind, 4);
  EXPECT_EQ(r.text, "restart\tssh");
  ASSERT_EQ(boxes.Records().size(), 1u);
  EXPECT_EQ(boxes.Records()[0].text, "Restart the service OpenSSH server on the remote computer?");
  EXPECT_EQ(boxes.Records()[0].type, win::MB_YESNO | win::MB_ICONQUESTION | win::MB_DEFBUTTON2);
  // Busy on the served side: the wait text, and the flag is free again.
  s.Reply(4, 170, "");
  EXPECT_TRUE(WaitFor([&] { return Text(Item(tools, kStatus)) == "Wait for the previous action to finish."; }));
  EXPECT_FALSE(ToolsWindowBusy());
  Click(tools, kRefresh);
  EXPECT_EQ(s.NextRequest().kind, 3);
  s.Reply(4, 0, "");  // an action's success asks for the list again
  EXPECT_EQ(s.NextRequest().kind, 3);
}

TEST(ToolsWindow, CommandPromptOutputAndErrors) {
  ToolsSession s;
  ASSERT_TRUE(s.ok());
  const win::HWND tools = s.OpenTools();
  ASSERT_NE(tools, nullptr);
  ASSERT_EQ(s.NextRequest().kind, 1);
  s.Reply(1, 0, "");
  ASSERT_TRUE(WaitFor([&] { return !ToolsWindowBusy(); }));
  Page(tools, 2);
  const win::HWND line = Item(tools, kCommandLine), out = Item(tools, kOutput);
  win::SetWindowText(line, "echo hi");
  Click(tools, kRun);
  Request r = s.NextRequest();
  EXPECT_EQ(r.kind, 5);
  EXPECT_EQ(r.text, "echo hi");
  EXPECT_EQ(Text(line), "");
  EXPECT_EQ(Text(out), "> echo hi\r\n");
  // Bare line feeds become line breaks of their own.
  s.Reply(5, 0, "a\nb\r\nc\n\r\n[0]");
  const std::string shown = "> echo hi\r\na\r\nb\r\nc\r\n\r\n[0]\r\n";
  EXPECT_TRUE(WaitFor([&] { return Text(out) == shown; })) << Text(out);
  EXPECT_FALSE(ToolsWindowBusy());
  // Enter in the command line runs it; typed line breaks do not reach the line.
  win::SendMessage(line, win::detail::kAutoType, 0, reinterpret_cast<win::LPARAM>("ls"));
  win::SendMessage(line, win::WM_CHAR, '\r', 0);
  win::SendMessage(line, win::WM_CHAR, '\n', 0);
  EXPECT_EQ(Text(line), "ls");
  win::SendMessage(line, win::WM_KEYDOWN, win::VK_RETURN, 0);
  r = s.NextRequest();
  EXPECT_EQ(r.kind, 5);
  EXPECT_EQ(r.text, "ls");
  // An error of a command goes into the output.
  s.Reply(5, 2, "");
  EXPECT_TRUE(WaitFor([&] {
    return Text(out).find("> ls\r\nThe remote computer could not do it (error 2): ") != std::string::npos;
  })) << Text(out);
  // An empty command line sends nothing.
  Click(tools, kRun);
  EXPECT_TRUE(s.NothingSent());
}

TEST(ToolsWindow, OverLongResultsAreReadAndDroppedWhateverTheirLength) {
  ToolsSession s;
  ASSERT_TRUE(s.ok());
  const win::HWND tools = s.OpenTools();
  ASSERT_NE(tools, nullptr);
  ASSERT_EQ(s.NextRequest().kind, 1);
  s.Reply(1, 0, "5\tfive\t1\t0\n");
  const win::HWND list = Item(tools, kProcesses);
  ASSERT_TRUE(WaitFor([&] { return Rows(list) == 1; }));
  Click(tools, kRefresh);
  ASSERT_EQ(s.NextRequest().kind, 1);
  // Over 8 MiB: read and dropped, the window gets an empty text and the session goes on.
  s.Reply(1, 0, std::string((8u << 20) + 1, 'x'));
  ASSERT_TRUE(WaitFor([&] { return !ToolsWindowBusy(); }));
  EXPECT_EQ(Rows(list), 0);
  Click(tools, kRefresh);
  EXPECT_EQ(s.NextRequest().kind, 1);
  // Longer than anything else the viewer reads and drops: dropped the same way.
  s.Reply(1, 0, std::string((24u << 20) + 3, 'y'));
  ASSERT_TRUE(WaitFor([&] { return !ToolsWindowBusy(); }));
  EXPECT_EQ(Rows(list), 0);
  Click(tools, kRefresh);
  EXPECT_EQ(s.NextRequest().kind, 1);
  s.Reply(1, 0, "6\tsix\t1\t0\n");
  EXPECT_TRUE(WaitFor([&] { return Rows(list) == 1; })) << "the session still reads in step";
}

TEST(ToolsWindow, ASecondSessionTakesTheWindowOver) {
  ToolsSession a, b;
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  const win::HWND first = a.OpenTools();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(a.NextRequest().kind, 1);
  const win::HWND second = b.OpenTools();
  ASSERT_TRUE(WaitFor([&] { return ToolsWindowHandle() != first && ToolsWindowHandle() != nullptr; }));
  EXPECT_TRUE(WaitFor([&] { return !win::IsWindow(first); })) << "the first session's window closed";
  EXPECT_EQ(b.NextRequest().kind, 1);
  // The first session's late result reaches no window.
  a.Reply(1, 0, "1\tinit\t1\t0\n");
  b.Reply(1, 0, "2\tkthreadd\t0\t0\n");
  const win::HWND list = Item(ToolsWindowHandle(), kProcesses);
  ASSERT_TRUE(WaitFor([&] { return Rows(list) == 1; }));
  EXPECT_EQ(Cell(list, 0, 1), "kthreadd");
  (void)second;
  // Closing the session closes its window.
  win::PostMessage(b.Frame(), win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(b.Ended());
  EXPECT_TRUE(WaitFor([] { return ToolsWindowHandle() == nullptr; }));
}

}  // namespace
