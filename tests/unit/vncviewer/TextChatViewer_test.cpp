// The viewer's chat against a scripted server over loopback: the window driven through the
// automation socket, the bytes on the wire, the history's coloured runs, the open flag's rules and
// hostile lengths that must be read and dropped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvex/ChatHistory.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/TextChatViewer.h"
#include "win/ui/Automation.h"
#include "win/ui/AutomationClient.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageBox.h"
#include "tests/support/OwnAutomation.h"

namespace {

using nlohmann::json;
using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

constexpr int kW = 40, kH = 30;

class ChatUi : public viewertest::RecordingUi {
 public:
  void ChatAttention(win::HWND) override { ++attention; }
  bool IsFullScreen() override { return fullScreen; }
  std::atomic<int> attention{0};
  std::atomic<bool> fullScreen{false};
};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

Bytes Chat(std::uint32_t lengthOrCode, const std::string& text = "") {
  Bytes b = {11, 0, 0, 0, std::uint8_t(lengthOrCode >> 24), std::uint8_t(lengthOrCode >> 16),
             std::uint8_t(lengthOrCode >> 8), std::uint8_t(lengthOrCode)};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
Bytes FullRequest() { return {3, 0, 0, 0, 0, 0, 0, kW, 0, kH}; }
Bytes IncrementalRequest() { return {3, 1, 0, 0, 0, 0, 0, kW, 0, kH}; }

// A session with a server of minor 236 whose reading thread runs, past its opening messages.
class ChatSession {
 public:
  ChatSession()
      : peer_([](PeerSide& s) {
          s.Write(viewertest::Version(236));
          s.Read(12);
          s.U32(1);
          s.Read(1);
          s.Read(4);
          s.Write(viewertest::ServerInit(kW, kH, "chat"));
          s.Read(20);
        }) {
    peer_.KeepOpenAfterScript();
    conn_ = std::make_unique<ClientConnection>(VNCOptions{}, 0, "127.0.0.1", peer_.port(), ui_);
    ok_ = conn_->Run() == 1;
    peer_.Join();
    side_ = std::make_unique<PeerSide>(peer_.fd());
    const Bytes head = side_->Read(4);
    if (head.size() == 4) side_->Read((std::size_t(head[2]) << 8 | head[3]) * 4);
    if (!ok_) return;
    conn_->StartReadingThread();
    side_->Read(4 + 8 + 2 * 13);  // SetServerInput and the two values
    ok_ = side_->Read(10) == FullRequest();
  }
  ~ChatSession() {
    if (conn_) conn_->StopReadingThread();
  }
  bool ok() const { return ok_; }
  ClientConnection& conn() { return *conn_; }
  TextChatViewer& chat() { return *conn_->Chat(); }
  ChatUi& ui() { return ui_; }
  Bytes Read(std::size_t n) { return side_->Read(n); }
  void Write(const Bytes& b) { side_->Write(b); }
  // A marker 143 is answered with a full request: nothing else was sent before it.
  bool NothingElseSent() {
    Write({143});
    return Read(10) == FullRequest();
  }
  // Opens the chat from the server's side; the window's start answers with open.
  bool OpenFromServer() {
    Write(Chat(kChatCodeOpen));
    return Read(8) == Chat(kChatCodeOpen) && WaitFor([this] { return chat().Window() != nullptr; });
  }
  void Reset() {
    conn_->StopReadingThread();
    conn_.reset();
  }

 private:
  ChatUi ui_;
  ScriptedPeer peer_;
  std::unique_ptr<ClientConnection> conn_;
  std::unique_ptr<PeerSide> side_;
  bool ok_ = false;
};

class ViewerChat : public ::testing::Test {
 protected:
  void SetUp() override {
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
  }
  json Ask(json request) { return auto_->Request(request); }
  std::uint64_t Handle(win::HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
  // The history's runs as (text, colour).
  std::vector<std::pair<std::string, win::COLORREF>> Runs(win::HWND dialog) {
    const json reply = Ask({{"op", "get"}, {"hwnd", Handle(dialog)}, {"id", kChatHistoryId}});
    std::vector<std::pair<std::string, win::COLORREF>> runs;
    if (!reply.value("ok", false) || !reply["window"].contains("runs")) return runs;
    for (const json& r : reply["window"]["runs"]) runs.emplace_back(r["text"], r["colour"]);
    return runs;
  }
  void Type(win::HWND dialog, const std::string& text) {
    ASSERT_TRUE(Ask({{"op", "type"}, {"hwnd", Handle(dialog)}, {"id", kChatInputId}, {"text", text}})["ok"]);
  }
  void SetInput(win::HWND dialog, const std::string& text) {
    ASSERT_TRUE(Ask({{"op", "set_text"}, {"hwnd", Handle(dialog)}, {"id", kChatInputId}, {"text", text}})["ok"]);
  }
  void ClickSend(win::HWND dialog) {
    ASSERT_TRUE(Ask({{"op", "click"}, {"hwnd", Handle(dialog)}, {"id", kChatSendId}})["ok"]);
  }
  win::MessageBoxScript boxes_;
  std::unique_ptr<win::AutomationClient> auto_;
};

TEST_F(ViewerChat, TextsGoBothWaysWithTheHistorysColours) {
  ChatSession s;
  ASSERT_TRUE(s.ok());
  s.ui().SetFileTransferWindowOpen(true);  // this end has no file-transfer-busy silence
  ASSERT_TRUE(s.OpenFromServer());
  EXPECT_TRUE(s.chat().IsOpen());
  const win::HWND dialog = s.chat().Window();
  char title[256] = {};
  win::GetWindowText(dialog, title, sizeof title);
  EXPECT_EQ(title, " Chat <" + s.conn().WindowTitle() + "> - Halvek Remote");
  EXPECT_EQ(s.chat().PartnerLabel(), "127.0.0.1");

  // Enter in the input box sends the text as it is, its line break included; Send adds "\n".
  Type(dialog, "hi\n");
  EXPECT_EQ(s.Read(12), Chat(4, "hi\r\n"));
  // An empty box sends nothing: the next bytes are the following text's.
  SetInput(dialog, "");
  ClickSend(dialog);
  SetInput(dialog, "yo");
  ClickSend(dialog);
  EXPECT_EQ(s.Read(11), Chat(3, "yo\n"));
  EXPECT_TRUE(WaitFor([&] { return win::GetWindowTextLength(win::GetDlgItem(dialog, kChatInputId)) == 0; }));
  s.ui().SetFileTransferWindowOpen(false);  // update requests wait while the file-transfer window is open

  s.Write(Chat(5, "hello"));
  ASSERT_TRUE(WaitFor([&] { return Runs(dialog).size() >= 6; }));
  const std::vector<std::pair<std::string, win::COLORREF>> expected = {
      {"<" + s.chat().OwnLabel() + ">: ", kChatOwnColour}, {"hi\r\n", kChatTextColour},
      {"<" + s.chat().OwnLabel() + ">: ", kChatOwnColour}, {"yo\n", kChatTextColour},
      {"<127.0.0.1>: ", kChatPartnerColour},               {"hello", kChatTextColour}};
  EXPECT_EQ(Runs(dialog), expected);
  EXPECT_TRUE(WaitFor([&] { return s.ui().attention == 1; }));

  // Clear empties the history.
  s.Write(Chat(kChatCodeClear));
  EXPECT_TRUE(WaitFor([&] { return Runs(dialog).empty(); }));
  EXPECT_TRUE(s.NothingElseSent());
}

// A chat text that cannot be written ends the session through the frame, while the reading
// thread still has a socket it can read.
TEST_F(ViewerChat, AFailedSendEndsTheSession) {
  ChatSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.OpenFromServer());
  const win::HWND dialog = s.chat().Window();
  ::shutdown(s.conn().Socket(), SHUT_WR);  // every later send fails at once
  SetInput(dialog, "lost");
  ClickSend(dialog);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard g(s.ui().lock);
    for (const auto& posted : s.ui().posted)
      if (posted == std::pair<unsigned, unsigned long>(1128, 3)) return true;
    return false;
  }));
}

TEST_F(ViewerChat, OversizedLengthsAreDroppedAndTheLongestTextIsShown) {
  ChatSession s;
  ASSERT_TRUE(s.ok());
  // Before any window a text is read and dropped.
  s.Write(Chat(4, "lost"));
  EXPECT_TRUE(s.NothingElseSent());
  ASSERT_TRUE(s.OpenFromServer());
  const win::HWND dialog = s.chat().Window();

  for (const std::uint32_t length : {std::uint32_t(kChatBufferSize + 1), std::uint32_t(20u << 20)}) {
    s.Write(Chat(length));
    s.Write(Bytes(length, 'x'));
    EXPECT_TRUE(s.NothingElseSent()) << length;
  }
  EXPECT_TRUE(Runs(dialog).empty());
  EXPECT_EQ(s.chat().Window(), dialog);

  const std::string longest(kChatBufferSize, 'a');
  s.Write(Chat(std::uint32_t(longest.size()), longest));
  ASSERT_TRUE(WaitFor([&] { return Runs(dialog).size() == 2; }));
  EXPECT_EQ(Runs(dialog)[1].first, std::string(kChatBufferSize - 1, 'a'));
  EXPECT_TRUE(s.NothingElseSent());
}

TEST_F(ViewerChat, HalfTheLengthRangeIsReadAndDroppedInPieces) {
  ChatSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.OpenFromServer());
  constexpr std::uint32_t kHostile = 0x80000000u;
  s.Write(Chat(kHostile));
  const Bytes chunk(1u << 20, 'x');
  for (std::uint32_t sent = 0; sent < kHostile; sent += std::uint32_t(chunk.size())) s.Write(chunk);
  EXPECT_TRUE(s.NothingElseSent());
  s.Write(Chat(2, "ok"));
  EXPECT_TRUE(WaitFor([&] { return Runs(s.chat().Window()).size() == 2; }));
}

TEST_F(ViewerChat, OpenFlagStaysUntilThePartnersFinished) {
  ChatSession s;
  ASSERT_TRUE(s.ok());
  // Two quick opens make one window and one answer.
  s.Write(Chat(kChatCodeOpen));
  ASSERT_TRUE(s.OpenFromServer());
  EXPECT_TRUE(s.NothingElseSent());

  // The served user closes: close ends this window, nothing is answered, the flag stays.
  s.Write(Chat(kChatCodeClose));
  ASSERT_TRUE(WaitFor([&] { return s.chat().Window() == nullptr; }));
  EXPECT_TRUE(s.chat().IsOpen());
  EXPECT_TRUE(s.NothingElseSent());
  // Until finished arrives an open makes no second window.
  s.Write(Chat(kChatCodeOpen));
  EXPECT_TRUE(s.NothingElseSent());
  EXPECT_EQ(s.chat().Window(), nullptr);
  s.Write(Chat(kChatCodeFinished));
  EXPECT_EQ(s.Read(10), IncrementalRequest());
  EXPECT_FALSE(s.chat().IsOpen());
  // A finished with the flag clear does nothing.
  s.Write(Chat(kChatCodeFinished));
  EXPECT_TRUE(s.NothingElseSent());

  // Open again: a fresh window with an empty history. The partner at the viewer closes it:
  // close goes out, the window ends and the flag waits for finished.
  ASSERT_TRUE(s.OpenFromServer());
  const win::HWND dialog = s.chat().Window();
  EXPECT_TRUE(Runs(dialog).empty());
  ASSERT_TRUE(Ask({{"op", "close"}, {"hwnd", Handle(dialog)}})["ok"]);
  EXPECT_EQ(s.Read(8), Chat(kChatCodeClose));
  ASSERT_TRUE(WaitFor([&] { return s.chat().Window() == nullptr; }));
  EXPECT_TRUE(s.chat().IsOpen());
  s.Write(Chat(kChatCodeFinished));
  EXPECT_EQ(s.Read(10), IncrementalRequest());
  EXPECT_FALSE(s.chat().IsOpen());
}

// Message 144 with the partner's user name (session value 4).
Bytes UserName(const std::string& name) {
  Bytes m = {144, 0, 0, 0};
  const std::uint32_t n = std::uint32_t(name.size()) + 8;
  m.insert(m.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
  m.insert(m.end(), {4, 0, 0, 0});
  const std::uint32_t k = std::uint32_t(name.size());
  m.insert(m.end(), {std::uint8_t(k >> 24), std::uint8_t(k >> 16), std::uint8_t(k >> 8), std::uint8_t(k)});
  m.insert(m.end(), name.begin(), name.end());
  return m;
}

TEST_F(ViewerChat, PartnerLabelIsCutAtItsBracketAndShortened) {
  ChatSession s;
  ASSERT_TRUE(s.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"Ann (123 456)", "Ann"},
      {"(123)", ""},
      {std::string(130, 'n'), std::string(124, 'n') + "..."},
      {"Bob", "Bob"}};
  for (const auto& [name, label] : cases) {
    s.Write(UserName(name));
    ASSERT_TRUE(s.OpenFromServer()) << name;
    EXPECT_EQ(s.chat().PartnerLabel(), label);
    // An empty label still gets its brackets in the history.
    s.Write(Chat(1, "t"));
    const std::vector<std::pair<std::string, win::COLORREF>> expected = {{"<" + label + ">: ", kChatPartnerColour},
                                                                         {"t", kChatTextColour}};
    EXPECT_TRUE(WaitFor([&] { return Runs(s.chat().Window()) == expected; })) << name;
    s.Write(Chat(kChatCodeClose));
    ASSERT_TRUE(WaitFor([&] { return s.chat().Window() == nullptr; }));
    s.Write(Chat(kChatCodeFinished));
    EXPECT_EQ(s.Read(10), IncrementalRequest());
  }
}

TEST_F(ViewerChat, FinishedWhileTheWindowIsOpenThenOpenKeepsOneWindow) {
  ChatSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.OpenFromServer());
  const win::HWND dialog = s.chat().Window();
  s.Write(Chat(kChatCodeFinished));
  EXPECT_EQ(s.Read(10), IncrementalRequest());
  EXPECT_FALSE(s.chat().IsOpen());
  // The reading thread must not wait for the window that is still there: it is brought forward.
  ASSERT_TRUE(Ask({{"op", "click"}, {"hwnd", Handle(dialog)}, {"id", kChatMinimizeId}})["ok"]);
  EXPECT_EQ(s.Read(10), IncrementalRequest());
  s.Write(Chat(kChatCodeOpen));
  EXPECT_TRUE(WaitFor([&] { return !win::IsIconic(dialog); }));
  EXPECT_TRUE(s.NothingElseSent());
  EXPECT_EQ(s.chat().Window(), dialog);
  EXPECT_TRUE(s.chat().IsOpen());
}

TEST_F(ViewerChat, MinimizedWindowComesBackOnTextAndSessionEndClosesIt) {
  ChatSession s;
  ASSERT_TRUE(s.ok());
  s.ui().fullScreen = true;
  ASSERT_TRUE(s.OpenFromServer());
  const win::HWND dialog = s.chat().Window();
  EXPECT_NE(win::GetWindowLongPtr(dialog, win::GWL_EXSTYLE) & win::WS_EX_TOPMOST, 0);
  // The hidden Minimize button minimizes and asks for the next update.
  ASSERT_TRUE(Ask({{"op", "click"}, {"hwnd", Handle(dialog)}, {"id", kChatMinimizeId}})["ok"]);
  EXPECT_EQ(s.Read(10), IncrementalRequest());
  EXPECT_TRUE(win::IsIconic(dialog));
  s.Write(Chat(2, "ok"));
  EXPECT_TRUE(WaitFor([&] { return !win::IsIconic(dialog) && s.ui().attention == 1; }));
  EXPECT_TRUE(win::IsWindowVisible(dialog));

  // The session ends: the reading thread clears the flag, the connection's end closes the window
  // without a word to the partner.
  s.conn().StopReadingThread();
  EXPECT_FALSE(s.chat().IsOpen());
  EXPECT_TRUE(win::IsWindow(dialog));
  s.Reset();
  EXPECT_FALSE(win::IsWindow(dialog));
}

// A server that asks for the chat and then ends the session: the connection goes while the window
// is still being made on its own thread (its handle not yet set). Its end must end that window
// too, not wait for a window thread left in its loop.
TEST(ViewerChatEnd, SessionEndWhileTheWindowStartsEndsIt) {
  for (int round = 0; round < 20; ++round) {
    ChatUi ui;
    ScriptedPeer peer([](PeerSide& s) {
      s.Write(viewertest::Version(3));
      s.Read(12);
      s.U32(1);
      s.Read(1);
      s.Write(viewertest::ServerInit(kW, kH, "chat"));
      s.Write(Chat(kChatCodeOpen));
      // The end of the stream, then what the viewer still writes, until it closes.
      ::shutdown(s.fd(), SHUT_WR);
      for (int i = 0; i < 100 && s.Read(4096).size() == 4096; ++i) {
      }
    });
    auto ended = std::async(std::launch::async, [&] {
      ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", peer.port(), ui);
      try {
        if (conn.Run() == 1) conn.RunMessageLoop();
      } catch (const Exception& e) {
        return std::string(e.Message());
      }
      return std::string();
    });
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the connection's end waits for the chat window, round " << round;
      std::abort();  // a hang must not pass
    }
    EXPECT_EQ(ended.get(), "") << round;
    peer.Join();
  }
}

}  // namespace
