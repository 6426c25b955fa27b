// A session with its windows against a scripted server: the toolbar's buttons by partner, what the
// buttons and system commands send, closing the frame while the chat and a message box run, and
// two sessions side by side.
#include "vncviewer/ViewerWindows.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/Dialog.h"
#include "win/ui/Flash.h"
#include "win/ui/Menu.h"
#include "rfb/vncauth.h"
#include "morvex/vncLog.h"
#include "win/res/Strings.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"
#include "win/ui/Attention.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/WindowGeometry.h"
#include "tests/support/HeadlessUi.h"

namespace {

using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

constexpr int kW = 48, kH = 36;
constexpr int kButtonsId = 40018;

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

Bytes FullRequest() { return {3, 0, 0, 0, 0, 0, 0, kW, 0, kH}; }

// A windowed session whose window thread is the test's own thread; the server of minor `minor`
// asks for no password. The test reads and writes the server's end.
class WindowedSession {
 public:
  // swapKind: the kind of a session started on a swapped socket (0 none).
  WindowedSession(int minor, VNCOptions opts, int swapKind = 0)
      : minor_(minor), peer_([this, minor](PeerSide& s) {
          s.Write(viewertest::Version(minor));
          s.Read(12);
          s.U32(1);
          s.Read(1);
          if (minor == 236) s.Read(4);  // the session kind
          s.Write(viewertest::ServerInit(kW, kH, "frame"));
          const Bytes format = s.Read(20);
          if (format.size() == 20) bitsPerPixel_ = format[4];
          const Bytes head = s.Read(4);
          if (head.size() == 4) s.Read((std::size_t(head[2]) << 8 | head[3]) * 4);
        }) {
    peer_.KeepOpenAfterScript();
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, opts, swapKind, &started] {
      auto conn = NewWindowedConnection(opts, 0, "127.0.0.1", peer_.port(), nullptr);
      conn->SetSwapKind(swapKind);
      if (conn->Run() != 1) {
        started.set_value(false);
        ended_ = true;
        return;
      }
      ClientConnection* c = conn.release();  // the frame's WM_DESTROY deletes it
      frame_ = c->FrameWindow();
      host_ = c->ToolbarHost();
      view_ = c->ViewWindow();
      chat_ = c->Chat();
      started.set_value(true);
      RunSessionMessageLoop();
      ended_ = true;
    });
    ok_ = ready.get();
    peer_.Join();
    side_ = std::make_unique<PeerSide>(peer_.fd());
  }
  ~WindowedSession() {
    if (!ended_ && win::IsWindow(frame_)) win::PostMessage(frame_, win::WM_CLOSE, 0, 0);
    WaitFor([this] { return ended_.load(); });
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_; }
  int BitsPerPixel() const { return bitsPerPixel_; }  // of the viewer's first pixel format
  bool Ended() { return WaitFor([this] { return ended_.load(); }); }
  win::HWND Frame() const { return frame_; }
  win::HWND View() const { return view_; }
  TextChatViewer* Chat() const { return chat_; }
  Bytes Read(std::size_t n) { return side_->Read(n); }
  // The viewer closed its end (what it sent before, the release of keys say, is read past).
  bool PeerClosed() {
    for (int i = 0; i < 100; ++i) {
      std::uint8_t piece[256];
      const ssize_t r = ::recv(side_->fd(), piece, sizeof piece, 0);
      if (r == 0) return true;
      if (r < 0) return false;
    }
    return false;
  }
  // The partner's side ends the connection.
  void EndFromPeer() { ::shutdown(side_->fd(), SHUT_RDWR); }
  // The opening after the handshake, up to the first update request.
  bool SkipOpening() {
    if (minor_ == 236) Read(4 + 8 + 2 * 13);  // SetServerInput and the two values
    return Read(10) == FullRequest();
  }
  // The toolbar's buttons once it is built: commands and tips, left to right.
  nlohmann::json Buttons() {
    nlohmann::json out;
    WaitFor([&] {
      const win::HWND buttons = win::GetDlgItem(host_, kButtonsId);
      if (buttons == nullptr || win::SendMessage(buttons, win::TB_BUTTONCOUNT, 0, 0) == 0) return false;
      out = nlohmann::json::object();
      win::SendMessage(buttons, win::detail::kAutoDescribe, 0, reinterpret_cast<win::LPARAM>(&out));
      return out.contains("buttons");
    });
    return out;
  }
  std::vector<int> Commands() {
    std::vector<int> commands;
    const nlohmann::json b = Buttons();
    if (b.contains("buttons"))
      for (const auto& button : b["buttons"]) commands.push_back(button["command"].get<int>());
    return commands;
  }
  win::HWND ButtonControl() const { return win::GetDlgItem(host_, kButtonsId); }
  int BarWidth() {
    win::RECT r{};
    win::GetClientRect(win::GetDlgItem(host_, kButtonsId), &r);
    return int(r.right);
  }
  void Click(int command) {
    Buttons();
    win::SendMessage(win::GetDlgItem(host_, kButtonsId), win::detail::kAutoClick, win::WPARAM(command), 0);
  }
  // For commands that open a modal loop (menus, boxes): the click is posted.
  void ClickLater(int command) {
    Buttons();
    win::PostMessage(win::GetDlgItem(host_, kButtonsId), win::detail::kAutoClick, win::WPARAM(command), 0);
  }
  void Write(const Bytes& b) { side_->Write(b); }
  // The viewer's own end stops sending, as when the served side is gone and the reading thread
  // has not seen it yet: every later send of the viewer fails.
  bool StopViewerWrites() {
    sockaddr_storage here{}, there{};
    socklen_t n = sizeof here, m = sizeof there;
    if (::getsockname(side_->fd(), reinterpret_cast<sockaddr*>(&here), &n) != 0 ||
        ::getpeername(side_->fd(), reinterpret_cast<sockaddr*>(&there), &m) != 0)
      return false;
    for (int fd = 3; fd < 1024; ++fd) {
      sockaddr_storage local{}, remote{};
      socklen_t a = sizeof local, b = sizeof remote;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &b) != 0)
        continue;
      if (a == m && b == n && std::memcmp(&local, &there, a) == 0 && std::memcmp(&remote, &here, b) == 0)
        return ::shutdown(fd, SHUT_WR) == 0;
    }
    return false;
  }
  void SysCommand(int command) { win::SendMessage(frame_, win::WM_SYSCOMMAND, win::WPARAM(command), 0); }

 private:
  int minor_;
  std::atomic<int> bitsPerPixel_{0};  // before peer_: its script sets it
  ScriptedPeer peer_;
  std::thread thread_;
  std::unique_ptr<PeerSide> side_;
  std::atomic<bool> ended_{false};
  bool ok_ = false;
  win::HWND frame_ = nullptr, host_ = nullptr, view_ = nullptr;
  TextChatViewer* chat_ = nullptr;
};

struct BarCase {
  const char* what;
  int minor;
  bool viewOnly;
  std::vector<int> commands;
};

TEST(ViewerWindows, ToolbarButtonsFollowThePartnersAbilities) {
  const BarCase cases[] = {
      {"plain partner", 3, false, {40013, 40017, 40016, 40015}},
      {"3.8 partner", 8, false, {40013, 40017, 40016, 40015}},
      {"no role swap", 6, false, {40013, 40017, 40016, 40526, 40014, 156, 41100, 41101, 41120, 40524, 40015}},
      {"extended partner", 236, false, {40013, 40017, 40016, 40526, 40014, 156, 41100, 41101, 41120, 40524, 2046, 40015}},
      {"extended, view-only", 236, true, {40013, 40017, 40016, 40526, 40014, 156, 40524, 2046, 40015}},
  };
  for (const BarCase& c : cases) {
    SCOPED_TRACE(c.what);
    VNCOptions opts;
    opts.viewOnly = c.viewOnly;
    WindowedSession s(c.minor, opts);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.Commands(), c.commands);
    EXPECT_EQ(s.BarWidth(), 33 * int(c.commands.size()));
    const nlohmann::json b = s.Buttons();
    EXPECT_EQ(b["buttons"][0]["tip"], "Close Connection");
    // A command with keys names both bindings (Ctrl+Alt+F-keys alone may switch consoles).
    EXPECT_EQ(b["buttons"][2]["tip"], "Show Connection Options... (Ctrl+Alt+F6 or Ctrl+Alt+Shift+F6)");
  }
}

// The pointer resting on a button of the bar shows that button's tip; the next button's comes at
// once; leaving the bar takes it away.
TEST(ViewerWindows, TheRestingPointerShowsTheButtonsTip) {
  WindowedSession s(3, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s.Commands(), (std::vector<int>{40013, 40017, 40016, 40015}));
  const auto shown = [&] { return s.Buttons().value("tipShown", std::string("?")); };
  const auto move = [&](int index) {
    win::SendMessage(s.ButtonControl(), win::WM_MOUSEMOVE, 0, win::MAKELPARAM(33 * index + 16, 16));
  };
  move(1);
  EXPECT_TRUE(WaitFor([&] { return shown() == "Refresh Screen"; }));
  move(3);
  const std::string scaling = s.Buttons()["buttons"][3]["tip"];
  const std::string keys = " (Ctrl+Alt+F12 or Ctrl+Alt+Shift+F12)";
  EXPECT_TRUE(scaling == "Switch to Autoscaling mode" + keys || scaling == "Switch to normal Scaling mode" + keys ||
              scaling == "Switch to Fullscreen mode" + keys)
      << scaling;
  EXPECT_EQ(shown(), scaling) << "the next button's tip at once";
  win::SendMessage(s.ButtonControl(), win::WM_MOUSELEAVE, 0, 0);
  EXPECT_EQ(shown(), "");
}

TEST(ViewerWindows, ButtonsAndSystemCommandsReachThePartner) {
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  s.Click(40017);  // refresh
  EXPECT_EQ(s.Read(10), FullRequest());
  s.SysCommand(115);  // Ctrl+Alt+Del
  const Bytes keys = s.Read(6 * 8);
  const Bytes expected = {4, 1, 0, 0, 0, 0, 0xFF, 0xE3, 4, 1, 0, 0, 0, 0, 0xFF, 0xE9, 4, 1, 0, 0, 0, 0, 0xFF, 0xFF,
                          4, 0, 0, 0, 0, 0, 0xFF, 0xFF, 4, 0, 0, 0, 0, 0, 0xFF, 0xE9, 4, 0, 0, 0, 0, 0, 0xFF, 0xE3};
  EXPECT_EQ(keys, expected);
  s.Click(156);  // block the partner's input: the bar then offers to enable it
  EXPECT_EQ(s.Read(4), (Bytes{9, 1, 0, 0}));
  WaitFor([&] { return s.Commands().size() > 5 && s.Commands()[5] == 157; });
  EXPECT_EQ(s.Commands()[5], 157);
  s.Click(41100);  // black out the partner's screen
  EXPECT_EQ(s.Read(4), (Bytes{9, 17, 0, 0}));
  s.Click(40013);  // close
  EXPECT_TRUE(s.Ended());
  EXPECT_TRUE(s.PeerClosed());
}

TEST(ViewerWindows, ViewOnlySendsNoKeys) {
  VNCOptions opts;
  opts.viewOnly = true;
  WindowedSession s(236, opts);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  s.SysCommand(115);
  s.Click(40017);
  EXPECT_EQ(s.Read(10), FullRequest());  // the refresh, with no key event before it
}

// The chat runs modally on the window thread; a message box runs inside it, and the frame is
// closed from inside the box. The connection goes only after both loops have returned.
TEST(ViewerWindows, ClosingWhileTheChatAndABoxRunEndsThemFirst) {
  win::MessageBoxScript boxes;
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  TextChatViewer* chat = s.Chat();
  const win::HWND frame = s.Frame();
  int closesSeen = 0;
  boxes.SetAnswerer([&](const win::MessageBoxRecord&) {
    win::PostMessage(frame, win::WM_CLOSE, 0, 0);
    int turns = 0;
    win::RunModalLoop([&] { return chat->Window() == nullptr || ++turns > 200; });
    closesSeen += chat->Window() == nullptr ? 1 : 0;
    return win::IDOK;
  });
  win::PostMessage(frame, win::WM_SYSCOMMAND, 2054, 0);  // the chat opens and tells the partner
  EXPECT_EQ(s.Read(8), (Bytes{11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(WaitFor([&] { return chat->Window() != nullptr; }));
  win::PostMessage(frame, win::WM_SYSCOMMAND, 2046, 0);  // refused while the chat is open: a box
  EXPECT_TRUE(s.Ended());
  ASSERT_EQ(boxes.Records().size(), 1u);
  EXPECT_EQ(boxes.Records()[0].text, "Please close the Text Chat Window first");
  EXPECT_EQ(closesSeen, 1);
  EXPECT_TRUE(s.PeerClosed());
}

// A failed key send shows one box; nothing more is sent (the release of the other keys shows no
// box) and a close that arrives while the box is up waits for it: the session outlives its box.
TEST(ViewerWindows, AFailedInputSendShowsOneBoxAndTheSessionEndsAfterIt) {
  win::MessageBoxScript boxes;
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  const win::HWND frame = s.Frame();
  bool frameOutlivedEveryBox = true;
  boxes.SetAnswerer([&](const win::MessageBoxRecord&) {
    win::PostMessage(frame, win::WM_CLOSE, 0, 0);  // the reading thread's end of the session, meanwhile
    // The box's loop runs for a while; each turn posts the next.
    int turns = 0;
    win::RunModalLoop([&] {
      if (!win::IsWindow(frame) || ++turns > 50) return true;
      win::PostMessage(frame, win::WM_NULL, 0, 0);
      return false;
    });
    frameOutlivedEveryBox = frameOutlivedEveryBox && win::IsWindow(frame);
    return win::IDOK;
  });
  ASSERT_TRUE(s.StopViewerWrites());
  win::PostMessage(frame, win::WM_KILLFOCUS, 0, 0);  // releases the six modifiers: six key events
  EXPECT_TRUE(s.Ended());
  ASSERT_EQ(boxes.Records().size(), 1u);
  EXPECT_TRUE(frameOutlivedEveryBox);
}

TEST(ViewerWindows, FileTransferCommandRunsItsWindowThenAsksForTheWholePicture) {
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  win::PostMessage(s.Frame(), win::WM_SYSCOMMAND, 2046, 0);
  // The window asks for access; granted, it asks for the drives.
  EXPECT_EQ(s.Read(12), (Bytes{7, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  s.Write({7, 14, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  EXPECT_EQ(s.Read(12), (Bytes{7, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  win::HWND window = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    window = win::FindWindow(nullptr, " File Transfer with <frame>  -  Halvek Remote");
    return window != nullptr;
  }));
  EXPECT_FALSE(win::IsWindowEnabled(s.Frame()));  // modal over the frame
  win::PostMessage(window, win::WM_COMMAND, 2, 0);  // Close
  EXPECT_EQ(s.Read(10), FullRequest());
  EXPECT_TRUE(WaitFor([&] { return win::IsWindowEnabled(s.Frame()) != win::FALSE; }));
}

TEST(ViewerWindows, ClosingOneSessionLeavesTheOtherWorking) {
  WindowedSession a(236, VNCOptions{});
  WindowedSession b(236, VNCOptions{});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.SkipOpening() && b.SkipOpening());
  a.Click(40013);
  EXPECT_TRUE(a.Ended());
  b.Click(40017);
  EXPECT_EQ(b.Read(10), FullRequest());
  b.SysCommand(2059);
  EXPECT_EQ(b.Read(4), (Bytes{9, 1, 0, 0}));
}

// The open popup's items once one is open (empty after the time-out).
std::vector<win::MenuItemInfo> OpenMenu() {
  std::vector<win::MenuItemInfo> items;
  WaitFor([&] {
    const auto open = win::GetOpenMenus();
    if (open.empty()) return false;
    items = open[0].items;
    return true;
  });
  return items;
}

TEST(ViewerWindows, RestartMenuAsksBeforeItSends) {
  win::MessageBoxScript boxes;
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  struct Case {
    int choice;
    int answer;
    Bytes sent;  // empty: nothing before the marker's answer
  };
  const Case cases[] = {{41103, win::IDYES, {9, 0x21, 0, 0}}, {41102, win::IDYES, {9, 0x20, 0, 0}}, {41102, win::IDNO, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    boxes.Push(c.answer);
    s.ClickLater(41101);
    const auto items = OpenMenu();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "Restart and reconnect");
    EXPECT_EQ(items[1].text, "Restart in safe mode with networking and reconnect");
    EXPECT_TRUE(win::PickMenuItem(s.Frame(), win::UINT(c.choice)));
    if (!c.sent.empty()) {
      EXPECT_EQ(s.Read(4), c.sent);
    }
    s.Click(40017);
    EXPECT_EQ(s.Read(10), FullRequest());
  }
  const auto records = boxes.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].caption, "Halvek Remote");
  EXPECT_NE(records[0].text.find("safe mode"), std::string::npos);
  EXPECT_EQ(records[1].text.find("safe mode"), std::string::npos);
  EXPECT_EQ(records[0].type & (win::MB_TYPEMASK | win::MB_DEFMASK | win::MB_ICONMASK),
            win::MB_YESNO | win::MB_DEFBUTTON2 | win::MB_ICONQUESTION);
}

TEST(ViewerWindows, MonitorMenuListsThePartnersMonitors) {
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  // The served side's monitor notice (message 7, content 28): three monitors, the second shown.
  s.Write({7, 28, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] {
    const auto c = s.Commands();
    return std::find(c.begin(), c.end(), 41104) != c.end();
  }));
  s.ClickLater(41104);
  const auto items = OpenMenu();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].text, "All monitors");
  EXPECT_EQ(items[0].flags & win::MF_CHECKED, 0u);
  EXPECT_EQ(items[1].flags & win::MF_SEPARATOR, win::MF_SEPARATOR);
  EXPECT_EQ(items[2].text, "Monitor 1 (main)");
  EXPECT_EQ(items[3].text, "Monitor 2");
  EXPECT_EQ(items[3].flags & win::MF_CHECKED, win::MF_CHECKED);
  EXPECT_EQ(items[4].id, 41113u);
  EXPECT_TRUE(win::PickMenuItem(s.Frame(), 41113));
  EXPECT_EQ(s.Read(4), (Bytes{9, 0x33, 0, 0}));
  s.Write({7, 28, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});  // one monitor again: no menu button
  EXPECT_TRUE(WaitFor([&] {
    const auto c = s.Commands();
    return std::find(c.begin(), c.end(), 41104) == c.end();
  }));
}

TEST(ViewerWindows, BellRingsTheSpeakersTone) {
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  win::TakeBeeps();
  s.Write({2});
  std::vector<win::BeepRecord> beeps;
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& b : win::TakeBeeps()) beeps.push_back(b);
    return !beeps.empty();
  }));
  ASSERT_EQ(beeps.size(), 1u);
  EXPECT_EQ(beeps[0].frequency, 440u);
  EXPECT_EQ(beeps[0].duration, 125u);
}

// The password dialog 1080 with its edit field: OK gives the text to the challenge, a cancel from
// another thread ends it as Cancel would.
TEST(ViewerWindows, PasswordDialogGivesItsTextOrEndsFromOutside) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "typed");
    const std::uint8_t challenge[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes response;
    ScriptedPeer peer([&](PeerSide& p) {
      p.Write(viewertest::Version(8));
      p.Read(12);
      p.U32(2);
      p.Write(Bytes(challenge, challenge + 16));
      response = p.Read(16);
      p.U32(0);
      p.Read(1);
    });
    win::MessageBoxScript boxes;
    auto conn = NewWindowedConnection(VNCOptions{}, 0, "127.0.0.1", peer.port(), nullptr);
    std::atomic<int> result{-2};
    std::thread window([&] {
      try {
        result = conn->Run();
      } catch (...) {
        result = -1;  // the server went away after the password
      }
      if (result == 1) conn->StopReadingThread();
      conn.reset();  // on the window thread, which owns the windows
    });
    win::HWND dialog = nullptr;
    // Up once it shows with its edit field.
    ASSERT_TRUE(WaitFor([&] {
      dialog = win::FindWindow(win::kDialogClass, "Halvek Remote - Session password");
      return dialog != nullptr && win::GetDlgItem(dialog, 1015) != nullptr && win::IsLayerWindowVisible(dialog);
    }));
    if (cancel) {
      conn->Cancel();
    } else {
      win::SendMessage(win::GetDlgItem(dialog, 1015), win::WM_SETTEXT, 0, reinterpret_cast<win::LPARAM>("pw1234"));
      win::SendMessage(dialog, win::WM_COMMAND, win::IDOK, 0);
    }
    window.join();
    peer.Join();
    if (cancel) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(boxes.Records().empty());
    } else {
      std::uint8_t expected[16];
      std::memcpy(expected, challenge, 16);
      rfb::EncryptChallenge(expected, "pw1234");
      EXPECT_EQ(response, Bytes(expected, expected + 16));
    }
  }
}

// The receive rate of a large update decides the encoding once, with the automatic preset only.
TEST(ViewerAutodetect, AFastLinkGetsZrleOnceWithTheAutomaticPreset) {
  const std::string logPath = std::string(testsupport::tempRoot) + "/autodetect.log";
  vnclog.SetLogFile(logPath.c_str());
  vnclog.EnableFileOutput();
  for (const int preset : {0, 3}) {
    SCOPED_TRACE(preset);
    constexpr int kBigW = 160, kBigH = 120;
    ScriptedPeer peer([](PeerSide& p) {
      p.Write(viewertest::Version(3));
      p.Read(12);
      p.U32(1);
      p.Read(1);
      p.Write(viewertest::ServerInit(kBigW, kBigH, "fast"));
      p.Read(20);
      const Bytes head = p.Read(4);
      if (head.size() == 4) p.Read((std::size_t(head[2]) << 8 | head[3]) * 4);
    });
    peer.KeepOpenAfterScript();
    testsupport::HeadlessUi ui;
    VNCOptions opts;
    opts.preferredEncoding = rfb::HextileEncoding;
    opts.preset = preset;
    ClientConnection conn(opts, 0, "127.0.0.1", peer.port(), ui);
    ASSERT_EQ(conn.Run(), 1);
    peer.Join();
    PeerSide side(peer.fd());
    conn.StartReadingThread();
    ASSERT_EQ(side.Read(10).size(), 10u);  // the first full request
    Bytes update = {0, 0, 0, 1, 0, 0, 0, 0, 0, kBigW, 0, kBigH, 0, 0, 0, 0};
    update.resize(update.size() + std::size_t(kBigW) * kBigH * 4, 0x40);
    side.Write(update);
    const Bytes next = side.Read(preset == 0 ? 20 + 4 + 4 : 10);
    if (preset == 0) {
      ASSERT_EQ(next.size(), 28u);
      EXPECT_EQ(next[0], 0);   // SetPixelFormat, then SetEncodings with ZRLE first
      EXPECT_EQ(next[20], 2);
      EXPECT_EQ(Bytes(next.begin() + 24, next.end()), (Bytes{0, 0, 0, 16}));
    } else {
      EXPECT_EQ(next[0], 3);  // only the next request
      EXPECT_EQ(next[1], 1);
    }
    conn.StopReadingThread();
  }
  vnclog.SetLogLevel(0);
  std::ifstream in(logPath);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t lines = 0;
  for (std::size_t at = log.find("Autodetect: kbitsPerSecond= "); at != std::string::npos;
       at = log.find("Autodetect: kbitsPerSecond= ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
}

// The viewer's messages up to its next SetEncodings: the first encoding it names, -1 when none came.
int NextEncodingsFirst(WindowedSession& s) {
  for (int i = 0; i < 32; ++i) {
    const Bytes type = s.Read(1);
    if (type.empty()) return -1;
    switch (type[0]) {
      case 0: s.Read(19); break;  // SetPixelFormat
      case 3: s.Read(9); break;   // FramebufferUpdateRequest
      case 4: s.Read(7); break;   // a key event: the frame releases keys when a dialog takes the focus
      case 2: {
        const Bytes head = s.Read(3);
        if (head.size() != 3) return -1;
        const Bytes list = s.Read((std::size_t(head[1]) << 8 | head[2]) * 4);
        return list.size() >= 4 ? int(list[0]) << 24 | int(list[1]) << 16 | int(list[2]) << 8 | int(list[3]) : -1;
      }
      default: return -1;
    }
  }
  return -1;
}

// OK in the options dialog applies the automatic preset again (Tight, 256 colours); the rate
// measured before then decides once more, so a fast link is back on ZRLE at the next update.
TEST(ViewerAutodetect, ConfirmedOptionsLetTheMeasuredRateDecideAgain) {
  WindowedSession s(3, VNCOptions{});  // the automatic preset
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  const std::size_t rectBytes = std::size_t(kW) * kH * std::size_t(std::max(1, s.BitsPerPixel() / 8));
  const std::size_t rects = 200000 / rectBytes + 1;  // well above what a measurement needs
  Bytes update = {0, 0, std::uint8_t(rects >> 8), std::uint8_t(rects)};
  for (std::size_t i = 0; i < rects; ++i) {
    const Bytes header = {0, 0, 0, 0, 0, kW, 0, kH, 0, 0, 0, 0};
    update.insert(update.end(), header.begin(), header.end());
    update.resize(update.size() + rectBytes, 0x40);
  }
  s.Write(update);
  ASSERT_EQ(NextEncodingsFirst(s), 16) << "the fast link gets ZRLE";

  win::PostMessage(s.Frame(), win::WM_SYSCOMMAND, 1020, 0);
  win::HWND dialog = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (dialog = win::FindWindow(win::kDialogClass, nullptr)) != nullptr; }));
  win::PostMessage(dialog, win::WM_COMMAND, win::MAKEWPARAM(win::IDOK, win::BN_CLICKED), 0);
  ASSERT_TRUE(WaitFor([&] { return !win::IsWindow(dialog); }));
  win::SendMessage(s.Frame(), win::WM_NULL, 0, 0);  // the frame's thread is back in its own loop
  s.Write({0, 0, 0, 0});  // an update with no rectangles
  EXPECT_EQ(NextEncodingsFirst(s), 16) << "not the preset's Tight for good";
}

// A session that the partner's side ends says so in a box before its window goes, in the
// interface's language; one that this side closes shows none.
TEST(ViewerWindows, ASessionEndedByThePartnerSaysSoBeforeItsWindowGoes) {
  struct Case {
    win::UiLanguage language;
    bool partnerEnds;
    const char* box;  // nothing for no box
  };
  const Case cases[] = {
      {win::UiLanguage::English, true, "The connection to the partner was lost."},
      {win::UiLanguage::Spanish, true, "Se perdi\u00f3 la conexi\u00f3n con el equipo remoto."},
      {win::UiLanguage::English, false, nullptr},
  };
  struct Language {
    ~Language() { win::SetUiLanguage(win::UiLanguage::English); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box != nullptr ? c.box : "closed here");
    win::SetUiLanguage(c.language);
    win::MessageBoxScript boxes;
    WindowedSession s(3, VNCOptions{});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.SkipOpening());
    if (c.partnerEnds)
      s.EndFromPeer();
    else
      win::PostMessage(s.Frame(), win::WM_CLOSE, 0, 0);
    ASSERT_TRUE(s.Ended());
    const auto records = boxes.Records();
    if (c.box == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.box);
    EXPECT_EQ(records[0].caption, "Halvek Remote");
  }
}

// Command 137 of the frame shows the About box the shell gave.
TEST(ViewerWindows, CommandOneThirtySevenShowsTheShellsAboutBox) {
  std::atomic<int> shown{0};
  SetAboutBoxHook([&] { ++shown; });
  struct Unset {
    ~Unset() { SetAboutBoxHook(nullptr); }
  } unset;
  WindowedSession s(3, VNCOptions{});
  ASSERT_TRUE(s.ok());
  s.SysCommand(137);
  EXPECT_EQ(shown.load(), 1);
}

// The role-swap request names the kind the swapped socket was accepted with (less its swap bit),
// else the session's kind; remote control goes as teamwork.
TEST(ViewerWindows, TheSwapRequestNamesTheKindTheSessionStartedWith) {
  struct Case {
    int sessionKind, swapKind, sent;
  };
  for (const Case& c : {Case{3, 0, 1}, Case{1, 130, 2}, Case{2, 131, 1}}) {
    SCOPED_TRACE(c.swapKind);
    VNCOptions opts;
    opts.sessionKind = c.sessionKind;
    WindowedSession s(236, opts, c.swapKind);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.SkipOpening());
    s.SysCommand(2055);
    const Bytes message = s.Read(4);
    ASSERT_EQ(message.size(), 4u);
    EXPECT_EQ(int(message[1]), c.sent);
  }
}

// A text that arrives while another window is in front flashes the chat window and plays the
// asterisk sound.
TEST(ViewerWindows, ChatTextBehindAnotherWindowFlashesAndBeeps) {
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  TextChatViewer* chat = s.Chat();
  win::PostMessage(s.Frame(), win::WM_SYSCOMMAND, 2054, 0);
  EXPECT_EQ(s.Read(8), (Bytes{11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(WaitFor([&] { return chat->Window() != nullptr; }));
  win::InitCommonControls();
  const win::HWND other = win::CreateWindowEx(0, "Static", "other", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 50, 50,
                                              nullptr, 0, nullptr);
  ASSERT_NE(other, nullptr);
  win::SetForegroundWindow(other);
  win::TakeFlashRequests();
  win::TakeMessageBeeps();
  s.Write({11, 0, 0, 0, 0, 0, 0, 3, 'h', 'i', '\n'});
  std::vector<win::FLASHWINFO> flashes;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& f : win::TakeFlashRequests()) flashes.push_back(f);
    return !flashes.empty();
  }));
  EXPECT_EQ(flashes[0].hwnd, chat->Window());
  EXPECT_EQ(flashes[0].dwFlags, win::FLASHW_ALL | win::FLASHW_TIMERNOFG);
  const auto beeps = win::TakeMessageBeeps();
  EXPECT_NE(std::find(beeps.begin(), beeps.end(), 0x40u), beeps.end());
  win::DestroyWindow(other);
}

// The partner's state, the title from its values, and the toolbar sliding away by its handle.
TEST(ViewerWindows, PartnerStateTitleAndTheSlidingToolbar) {
  win::MessageBoxScript boxes;
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  // Screen blacked out and input blocked, and a blanking failed: the bar follows, a box tells.
  win::PostMessage(s.Frame(), 34018, 2 | 1 | 4, 0);
  ASSERT_TRUE(WaitFor([&] { return s.Commands().size() > 5 && s.Commands()[5] == 157; }));
  const nlohmann::json bar = s.Buttons();
  EXPECT_EQ(bar["buttons"][6]["command"], 41100);
  EXPECT_EQ(bar["buttons"][6]["tip"], "Show the remote screen again");
  ASSERT_TRUE(boxes.WaitForBoxes(1, std::chrono::seconds(10)));
  EXPECT_EQ(boxes.Records()[0].text, "The screen of the remote computer cannot be blacked out.");
  // The partner's user name makes the title.
  const std::string user = "Ana";
  Bytes values = {144, 0, 0, 0, 0, 0, 0, std::uint8_t(8 + user.size()), 4, 0, 0, 0, 0, 0, 0, std::uint8_t(user.size())};
  values.insert(values.end(), user.begin(), user.end());
  s.Write(values);
  EXPECT_TRUE(WaitFor([&] {
    char title[64] = {};
    win::GetWindowText(s.Frame(), title, sizeof title);
    return std::string(title) == "Ana (frame)";
  }));
  // A click on the handle slides the bar up until only the handle shows.
  win::HWND bar_host = nullptr;
  for (win::HWND w = win::GetWindow(s.Frame(), win::GW_CHILD); w != nullptr; w = win::GetWindow(w, win::GW_HWNDNEXT)) {
    char name[64] = {};
    win::GetWindowText(w, name, sizeof name);
    if (std::string(name) == "Orvane ToolBarWindow") bar_host = w;
  }
  ASSERT_NE(bar_host, nullptr);
  win::RECT place{};
  win::GetClientRect(bar_host, &place);
  win::SendMessage(bar_host, win::WM_LBUTTONUP, 0, win::MAKELPARAM(int(place.right) / 2, 40));
  const auto top = [&] {
    win::RECT f{}, h{};
    win::GetLayerWindowRect(s.Frame(), &f);
    win::GetLayerWindowRect(bar_host, &h);
    return int(h.top - f.top);
  };
  EXPECT_TRUE(WaitFor([&] { return top() == -31; })) << top();
  win::SendMessage(bar_host, win::WM_LBUTTONUP, 0, win::MAKELPARAM(int(place.right) / 2, 40));
  EXPECT_TRUE(WaitFor([&] { return top() == 0; })) << top();
}

// The notice that the partner's desktop is not accessible sits in the middle of the frame, also
// after a new size of the partner's screen lays the session out again.
TEST(ViewerWindows, TheNoticeIsCentredAgainWhenTheSessionIsLaidOutAgain) {
  WindowedSession s(236, VNCOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.SkipOpening());
  win::PostMessage(s.Frame(), 32769, 1, 0);
  win::HWND notice = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (win::HWND w = win::GetWindow(s.Frame(), win::GW_CHILD); w != nullptr; w = win::GetWindow(w, win::GW_HWNDNEXT)) {
      char text[128] = {};
      if (win::HWND line = win::GetWindow(w, win::GW_CHILD)) win::GetWindowText(line, text, sizeof text);
      if (std::string(text).rfind("The desktop of the remote computer is not accessible", 0) == 0) notice = w;
    }
    return notice != nullptr && win::IsLayerWindowVisible(notice);
  }));
  const auto centred = [&] {
    win::RECT frame{}, box{}, client{};
    win::GetLayerWindowRect(s.Frame(), &frame);
    win::GetLayerWindowRect(notice, &box);
    win::GetClientRect(s.Frame(), &client);
    const int dx = int(box.left - frame.left) * 2 + int(box.right - box.left) - int(client.right);
    const int dy = int(box.top - frame.top) * 2 + int(box.bottom - box.top) - int(client.bottom);
    return std::abs(dx) <= 1 && std::abs(dy) <= 1;
  };
  EXPECT_TRUE(WaitFor(centred));
  const int before = [&] {
    win::RECT client{};
    win::GetClientRect(s.Frame(), &client);
    return int(client.right);
  }();
  // A new framebuffer size (NewFBSize): the frame is laid out at the new size.
  s.Write({0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0xF4, 0x01, 0x2C, 0xFF, 0xFF, 0xFF, 0x21});
  EXPECT_TRUE(WaitFor([&] {
    win::RECT client{};
    win::GetClientRect(s.Frame(), &client);
    return int(client.right) != before;
  }));
  EXPECT_TRUE(WaitFor(centred));
}

// The view's mouse input reaches the partner in framebuffer coordinates (the client scale undone);
// a view-only session sends none.
TEST(ViewerWindows, ViewPointerEventsAreMappedToTheFramebuffer) {
  struct Case {
    int numerator, denominator;
    bool viewOnly;
    int x, y;  // what the partner gets for a left press at view (10, 20)
  };
  for (const Case c : {Case{1, 1, false, 10, 20}, Case{1, 2, false, 20, 40}, Case{3, 2, false, 6, 13},
                       Case{1, 1, true, 0, 0}}) {
    SCOPED_TRACE(c.denominator * 10 + c.numerator);
    VNCOptions opts;
    opts.autoScale = false;  // the scale of the case, not the fit to the screen
    opts.clientScaling = c.numerator != c.denominator;
    opts.scaleNumerator = c.numerator;
    opts.scaleDenominator = c.denominator;
    opts.viewOnly = c.viewOnly;
    WindowedSession s(236, opts);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.SkipOpening());
    win::SendMessage(s.View(), win::WM_LBUTTONDOWN, win::MK_LBUTTON, win::MAKELPARAM(10, 20));
    win::SendMessage(s.View(), win::WM_LBUTTONUP, 0, win::MAKELPARAM(10, 20));
    s.Click(40017);
    if (c.viewOnly) {
      EXPECT_EQ(s.Read(10), FullRequest());
      continue;
    }
    EXPECT_EQ(s.Read(6), (Bytes{5, 1, 0, std::uint8_t(c.x), 0, std::uint8_t(c.y)}));
    EXPECT_EQ(s.Read(6), (Bytes{5, 0, 0, std::uint8_t(c.x), 0, std::uint8_t(c.y)}));
    // The clipboard-files query a left click leads to (900 ms later) may come first.
    Bytes next = s.Read(10);
    if (next.size() == 10 && next[0] == 7 && next[1] == 24) {
      s.Read(2);
      next = s.Read(10);
    }
    EXPECT_EQ(next, FullRequest());
  }
}

}  // namespace
