// The served side's chat end to end: a real server and protocol thread, a byte-exact viewer over
// loopback TCP, and the chat window driven and read through the automation socket.
#include "morvex/TextChat.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_test_support.h"
#include "morvex/ChatHistory.h"
#include "morvex/HalvekInfo.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "rfb/vncauth.h"
#include "server_test_support.h"
#include "socket_test_support.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/ui/Attention.h"
#include "win/ui/Automation.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/MessageBox.h"
#include "win/ui/WindowGeometry.h"
#include "tests/support/OwnAutomation.h"
#include "tests/support/ScopedEnv.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
using socktest::ReadRaw;
using socktest::WriteRaw;

// The ServedChat tests connect as a viewer, go through the handshake and then send chat messages
// as raw bytes. Results are read from three sides: Wire searches what the server wrote, the
// automation socket reports windows, controls and history, and the hook object gives access to the
// client itself. Server and window work on threads of their own, so checks mostly wait for a state
// instead of looking once. The ChatLabels tests need no connection and check how names are chosen
// and cut.
constexpr char kTitle[] = "Chat with <127.0.0.1> - Halvek Remote";
// The history shows the served user's label in blue and the partner's in red, with the message
// text itself in colour 0.
constexpr std::uint32_t kBlue = 0xFF0000;  // COLORREF 0x00BBGGRR
constexpr std::uint32_t kRed = 0x0000FF;

Bytes Text(const std::string& s) { return {s.begin(), s.end()}; }
Bytes U32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
// The four bytes after the type and padding hold either a text's length or a code. They are not
// checked against the text, so a test can announce a length and add the body itself. Chat(3,
// "hi\n") gives 11, 0, 0, 0, 0, 0, 0, 3 and the three characters.
Bytes Chat(std::uint32_t lengthOrCode, const std::string& text = {}) {
  Bytes b = {11, 0, 0, 0};
  const Bytes l = U32(lengthOrCode);
  b.insert(b.end(), l.begin(), l.end());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
// Reads most significant byte first. The caller must make sure that at + 3 lies within the bytes.
std::uint32_t GetU32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The default chat hook, remembering the client it served.
class ChatHooks : public vncServerOnlyHooks {
 public:
  std::string LocalAddressList() override { return "127.0.0.1"; }
  void ReceiveChat(vncClient& c, std::uint32_t l, const std::string& text) override {
    // Stored before the message is handled, so once a chat message has shown any effect the
    // pointer is set.
    client = &c;
    vncClientHooks::ReceiveChat(c, l, text);
  }
  // Atomic because the server's side writes it while the test reads it. It does not own the client
  // and may be used only while that session lives.
  std::atomic<vncClient*> client{nullptr};
};

// Made on first use and never deleted, so a late call from a server thread cannot meet a destroyed
// object when the process ends.
ChatHooks& Hooks() {
  static ChatHooks* hooks = new ChatHooks;
  return *hooks;
}

// What the served side writes, searched for in arrival order (bounded in bytes and time).
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  // Waits for want after what earlier calls consumed; on success consumes through it and gives
  // the bytes that came before it.
  std::optional<Bytes> Next(const Bytes& want) {
    // Ends with a match, after more than 16 MiB, after ten seconds without a byte or after 2000
    // reads. A failed wait consumes nothing, so a later call searches the same bytes again.
    for (int i = 0; i < 2000; ++i) {
      // The search starts over from the consumed mark on each pass, so a message split across two
      // reads is still found.
      auto at = std::search(seen_.begin() + long(used_), seen_.end(), want.begin(), want.end());
      if (at != seen_.end()) {
        Bytes before(seen_.begin() + long(used_), at);
        // Moving past the match makes a second wait for the same bytes look for a second message.
        used_ = std::size_t(at - seen_.begin()) + want.size();
        return before;
      }
      if (seen_.size() > (std::size_t(16) << 20)) return std::nullopt;
      // The first read waits long for a single byte, the second takes whatever else has come
      // within 5 ms. Asking for the large block with the long limit would hold up each pass until
      // the block was full.
      const Bytes chunk = ReadRaw(fd_, 1, std::chrono::milliseconds(10000));
      if (chunk.empty()) return std::nullopt;
      seen_.insert(seen_.end(), chunk.begin(), chunk.end());
      const Bytes more = ReadRaw(fd_, 65536, std::chrono::milliseconds(5));
      seen_.insert(seen_.end(), more.begin(), more.end());
    }
    return std::nullopt;
  }

 private:
  int fd_;
  Bytes seen_;
  std::size_t used_ = 0;
};

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class ServedChat : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClientHooks(&Hooks());
    Hooks().client = nullptr;
    // This name becomes the own label, shown as "<ana>: " in the history.
    SetInfoValue(kInfoKeyUserName, "ana");
    vncClientThread::Install(server);
    server.SetDesktopFactory([] { return std::make_unique<desktoptest::RecordingDesktop>(); });
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
    Open();
  }
  void TearDown() override {
    // Both lists are cleared because a test that failed during the handshake may leave its client
    // in either. The wait matters, as the window check that follows relies on the sessions being
    // gone.
    server.KillAuthClients();
    server.KillUnauthClients();
    EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() + server.UnauthClientCount() == 0; }));
    // The session's end closes a window that was still open.
    EXPECT_EQ(ChatWindows(), 0);
    // Counting the windows goes through auto_, so the automation can end only after that check.
    auto_.reset();
    win::StopAutomation();
    SetClientHooks(nullptr);
    SetInfoValue(kInfoKeyUserName, "");
  }

  // Plays the viewer through authentication, session kind and the opening values.
  void Open() {
    peer_ = servertest::Connect(server);
    const int fd = peer_.fd.Get();
    ASSERT_EQ(ReadRaw(fd, 12), Text("RFB 003.236\n"));
    ASSERT_TRUE(WriteRaw(fd, Text("RFB 003.236\n")));
    ASSERT_EQ(ReadRaw(fd, 4), U32(rfb::SecTypeVncAuth));
    Bytes challenge = ReadRaw(fd, 16);
    ASSERT_EQ(challenge.size(), 16u);
    // The challenge is encrypted in place with the server's session password, and the same 16
    // bytes go back as the response.
    rfb::EncryptChallenge(challenge.data(), server.SessionPassword().c_str());
    ASSERT_TRUE(WriteRaw(fd, challenge));
    ASSERT_EQ(ReadRaw(fd, 4), U32(rfb::SecResultOK));
    ASSERT_TRUE(WriteRaw(fd, {1, 140, 0x83, 0, 0}));
    const Bytes init = ReadRaw(fd, 24);
    ASSERT_EQ(init.size(), 24u);
    // The last four bytes of the 24 give the length of the text that follows. Reading it here
    // leaves the stream at the first message after the handshake, where Wire begins.
    ReadRaw(fd, GetU32(init, 20));
    wire_ = std::make_unique<Wire>(fd);
  }
  void Send(const Bytes& b) { ASSERT_TRUE(WriteRaw(peer_.fd.Get(), b)); }

  json Request(json request) { return auto_->Request(request); }
  // The visible chat windows of this process, by title.
  int ChatWindows(std::uint64_t* hwnd = nullptr) {
    // A reply without a window list counts as no windows. hwnd is written only on a match, so the
    // caller's value survives when there is none.
    int n = 0;
    for (const json& w : Request({{"op", "windows"}}).value("windows", json::array())) {
      if (w.value("text", "") == title_ && w.value("visible", false)) {
        ++n;
        if (hwnd != nullptr) *hwnd = w["hwnd"].get<std::uint64_t>();
      }
    }
    return n;
  }
  std::uint64_t WaitForWindow() {
    std::uint64_t hwnd = 0;
    // The result of the wait is not needed: if no chat window shows, hwnd stays 0, and the tests
    // assert that it is not 0.
    servertest::WaitUntil([&] { return ChatWindows(&hwnd) == 1; });
    return hwnd;
  }
  bool WaitForNoWindow() {
    return servertest::WaitUntil([&] { return ChatWindows() == 0; });
  }
  // A missing window or control gives an empty object, so the callers' value() defaults take over
  // and no exception is thrown.
  json Control(std::uint64_t dialog, int id) {
    return Request({{"op", "get"}, {"hwnd", dialog}, {"id", id}}).value("window", json::object());
  }
  // The history's runs as (text, colour) pairs.
  std::vector<std::pair<std::string, std::uint32_t>> Runs(std::uint64_t dialog) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    // A message makes two runs, the coloured label and the text, so tests expect two pairs for
    // each.
    for (const json& r : Control(dialog, kChatHistoryId).value("runs", json::array()))
      out.emplace_back(r.value("text", ""), r.value("colour", 0u));
    return out;
  }
  bool WaitForRuns(std::uint64_t dialog, const std::vector<std::pair<std::string, std::uint32_t>>& want) {
    return servertest::WaitUntil([&] { return Runs(dialog) == want; });
  }
  void Ok(json request) {
    const json reply = Request(request);
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
  }
  // A round trip through the protocol thread: everything sent before it has been handled.
  void Sync(std::uint64_t dialog) {
    // Needs an open window, since a text without one is dropped and the wait would run out. It
    // also leaves a line in the history, which a test comparing all the runs has to allow for.
    Send(Chat(5, "sync."));
    ASSERT_TRUE(servertest::WaitUntil([&] {
      const auto runs = Runs(dialog);
      return !runs.empty() && runs.back().first == "sync.";
    }));
  }

  // The title ChatWindows looks for. A test that gives the partner a name must change it first, or
  // its window is not counted.
  std::string title_ = kTitle;
  uitest::TempRoot root_;
  uitest::Watchdog watchdog_{std::chrono::seconds(100)};
  vncServer server;
  servertest::Peer peer_;
  std::unique_ptr<Wire> wire_;
  std::unique_ptr<win::AutomationClient> auto_;
};

TEST_F(ServedChat, OpenCodeOpensOneWindowAndTheCloseBoxSendsCloseThenFinished) {
  // Two opens back to back make one window.
  Bytes twice = Chat(kChatCodeOpen);
  const Bytes again = Chat(kChatCodeOpen);
  twice.insert(twice.end(), again.begin(), again.end());
  Send(twice);
  const std::uint64_t dialog = WaitForWindow();
  ASSERT_NE(dialog, 0u);
  // The first window can show while the second open is still unread. Only after this round trip
  // does a count of one prove that no second window was made.
  Sync(dialog);
  EXPECT_EQ(ChatWindows(), 1);
  EXPECT_TRUE(Control(dialog, kChatHistoryId).value("visible", false));
  EXPECT_EQ(Control(dialog, kChatHistoryId).value("class", ""), "RichEdit20A");

  Ok({{"op", "close"}, {"hwnd", dialog}});
  Bytes closing = Chat(kChatCodeClose);
  const Bytes finished = Chat(kChatCodeFinished);
  closing.insert(closing.end(), finished.begin(), finished.end());
  // The two messages are searched for as one run of bytes, so nothing may come between close and
  // finished.
  ASSERT_TRUE(wire_->Next(closing));
  EXPECT_TRUE(WaitForNoWindow());
  EXPECT_FALSE(Hooks().client.load()->Chat().IsOpen());
}

TEST_F(ServedChat, SendButtonAndEnterPutTheExactTextOnTheWire) {
  Send(Chat(kChatCodeOpen));
  const std::uint64_t dialog = WaitForWindow();
  ASSERT_NE(dialog, 0u);
  Ok({{"op", "type"}, {"hwnd", dialog}, {"id", kChatInputId}, {"text", "hi"}});
  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", kChatSendId}});
  // The length 3 counts the line break that the button adds to "hi".
  const auto before = wire_->Next(Chat(3, "hi\n"));
  ASSERT_TRUE(before);
  // The bytes before the text reach back to the handshake, so this also shows that opening the
  // window sent no chat message.
  EXPECT_FALSE(Contains(*before, {11, 0, 0, 0})) << "a chat message came before the text";
  EXPECT_TRUE(WaitForRuns(dialog, {{"<ana>: ", kBlue}, {"hi\n", 0}}));
  EXPECT_EQ(Control(dialog, kChatInputId).value("text", "?"), "");

  // Enter sends at once, the line break as the box holds it.
  Ok({{"op", "type"}, {"hwnd", dialog}, {"id", kChatInputId}, {"text", "ok\r"}});
  // The box turns the typed return into two characters, so the text is 4 bytes long, while the
  // button adds a single line feed.
  ASSERT_TRUE(wire_->Next(Chat(4, "ok\r\n")));
  EXPECT_TRUE(servertest::WaitUntil([&] { return Control(dialog, kChatInputId).value("text", "?").empty(); }));

  // An empty box sends a text that is only the line break.
  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", kChatSendId}});
  ASSERT_TRUE(wire_->Next(Chat(1, "\n")));
}

TEST_F(ServedChat, ReceivedTextShowsInThePartnerColourAndClearEmptiesTheHistory) {
  Send(Chat(5, "early"));  // no window yet: dropped
  Send(Chat(kChatCodeOpen));
  const std::uint64_t dialog = WaitForWindow();
  ASSERT_NE(dialog, 0u);
  Send(Chat(5, "hello"));
  // The runs are compared as a whole, so a trace of the early text would fail here.
  EXPECT_TRUE(WaitForRuns(dialog, {{"<127.0.0.1>: ", kRed}, {"hello", 0}}));
  Send(Chat(kChatCodeClear));
  Send(Chat(3, "abc"));
  EXPECT_TRUE(WaitForRuns(dialog, {{"<127.0.0.1>: ", kRed}, {"abc", 0}}));
}

// Without a configured name the own label is the user's: the account's full name or, without one,
// its name from the account database, also when the environment does not name the user; never
// the computer's name for an ordinary account.
TEST(ChatLabels, WithoutAConfiguredNameTheOwnLabelIsTheAccountsName) {
  const passwd* account = getpwuid(geteuid());
  ASSERT_NE(account, nullptr);
  std::string expected = account->pw_gecos != nullptr ? account->pw_gecos : "";
  // The full name ends at the first comma: "Ana Ruiz,12" gives "Ana Ruiz". Without a comma, find
  // gives npos and the whole text stays.
  expected = expected.substr(0, expected.find(','));
  if (expected.empty()) expected = account->pw_name;
  testsupport::ScopedEnv env;
  // A null value takes the variable out of the environment, so the name can come only from the
  // account database.
  env.Set("USER", nullptr);
  env.Set("LOGNAME", nullptr);
  vncServer server;
  server.SetIdentityName("");
  {
    vncClient client;
    EXPECT_EQ(client.Chat().OwnLabel(), expected);
  }
  server.SetIdentityName("Ana Ruiz");
  {
    vncClient client;
    EXPECT_EQ(client.Chat().OwnLabel(), "Ana Ruiz") << "a configured name comes first";
  }
  // Leaves the shared user name empty for the tests that follow.
  SetInfoValue(kInfoKeyUserName, "");
}

// The window comes to the front when it opens and, restored, with every partner text, which also
// plays the asterisk sound; a text without a window does neither.
TEST_F(ServedChat, PartnerTextRaisesTheWindowAndBeeps) {
  uitest::Handler plain = [](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
    return win::DefWindowProc(h, m, w, l);
  };
  // The window is given the handler's address, so plain has to live until the window is destroyed
  // at the end of the test.
  const win::HWND other = uitest::MakeWindow(&plain);
  ASSERT_NE(other, nullptr);
  // Taking the beeps also empties the list, so sounds from earlier tests are not counted here.
  win::TakeMessageBeeps();
  // With another window in front, the chat window has to come forward by itself for the check
  // below to pass.
  ASSERT_TRUE(win::SetForegroundWindow(other));
  Send(Chat(5, "early"));
  Send(Chat(kChatCodeOpen));
  const std::uint64_t id = WaitForWindow();
  ASSERT_NE(id, 0u);
  // The window runs in this same process, so the number from the automation is its handle and can
  // go straight to the window functions.
  const auto dialog = reinterpret_cast<win::HWND>(id);
  EXPECT_TRUE(servertest::WaitUntil([&] { return win::LastForegroundWindow() == dialog; })) << "opened in front";
  EXPECT_TRUE(win::TakeMessageBeeps().empty()) << "neither the early text nor the open beeps";

  // Puts the other window in front again and minimizes the chat, so the text has both things to
  // undo.
  ASSERT_TRUE(win::SetForegroundWindow(other));
  win::ShowWindow(dialog, win::SW_MINIMIZE);
  ASSERT_TRUE(win::IsIconic(dialog));
  Send(Chat(5, "hello"));
  EXPECT_TRUE(WaitForRuns(id, {{"<127.0.0.1>: ", kRed}, {"hello", 0}}));
  EXPECT_FALSE(win::IsIconic(dialog));
  EXPECT_EQ(win::LastForegroundWindow(), dialog);
  // The sound follows the history line on the protocol thread.
  std::vector<win::UINT> beeps;
  EXPECT_TRUE(servertest::WaitUntil([&] {
    // Each look empties the list, so the beeps are gathered across the repeated tries.
    for (win::UINT b : win::TakeMessageBeeps()) beeps.push_back(b);
    return !beeps.empty();
  }));
  EXPECT_EQ(beeps, std::vector<win::UINT>{win::MB_ICONASTERISK});
  win::DestroyWindow(other);
}

TEST_F(ServedChat, OverlongLengthsAreDroppedAndTheSessionGoesOn) {
  Send(Chat(kChatCodeOpen));
  const std::uint64_t dialog = WaitForWindow();
  ASSERT_NE(dialog, 0u);
  Bytes big = Chat(16385);
  // The announced bytes really follow the header, as from a viewer that means what it says. The
  // server has to read past all 16385 and later all 300000 of them to find the next message.
  big.resize(big.size() + 16385, 'x');
  const Bytes bigger = Chat(300000);
  big.insert(big.end(), bigger.begin(), bigger.end());
  big.resize(big.size() + 300000, 'y');
  const Bytes after = Chat(5, "after");
  big.insert(big.end(), after.begin(), after.end());
  Send(big);
  // The last text can be parsed only if both bodies were skipped to the byte, and the history
  // holding nothing else shows that neither was displayed.
  EXPECT_TRUE(WaitForRuns(dialog, {{"<127.0.0.1>: ", kRed}, {"after", 0}}));
  EXPECT_EQ(server.AuthClientCount(), 1);
}

TEST_F(ServedChat, FullTextIsAcceptedAndAFullHistoryRestartsWithTheDashedLine) {
  Send(Chat(kChatCodeOpen));
  const std::uint64_t dialog = WaitForWindow();
  ASSERT_NE(dialog, 0u);
  const std::string full(kChatBufferSize, 'a');
  Send(Chat(std::uint32_t(full.size()), full));
  // A text of exactly kChatBufferSize bytes is taken, but one character fewer is shown.
  EXPECT_TRUE(WaitForRuns(dialog, {{"<127.0.0.1>: ", kRed}, {std::string(kChatBufferSize - 1, 'a'), 0}}));
  Send(Chat(1, "x"));
  // The history is now full, so the next text does not extend it: the old content goes, and a line
  // of 120 dashes stands before the new message.
  EXPECT_TRUE(WaitForRuns(dialog, {{std::string(120, '-') + "\n", 0}, {"<127.0.0.1>: ", kRed}, {"x", 0}}));
}

TEST_F(ServedChat, PartnerCloseAnswersOnlyFinishedAndAReopenStartsEmpty) {
  // A close with no window open changes nothing and sends nothing.
  Send(Chat(kChatCodeClose));
  Send(Chat(kChatCodeOpen));
  std::uint64_t dialog = WaitForWindow();
  ASSERT_NE(dialog, 0u);
  Send(Chat(3, "one"));
  EXPECT_TRUE(WaitForRuns(dialog, {{"<127.0.0.1>: ", kRed}, {"one", 0}}));

  Send(Chat(kChatCodeClose));
  const auto before = wire_->Next(Chat(kChatCodeFinished));
  ASSERT_TRUE(before);
  EXPECT_FALSE(Contains(*before, {11, 0, 0, 0})) << "something other than finished was sent";
  EXPECT_TRUE(WaitForNoWindow());

  Send(Chat(kChatCodeOpen));
  dialog = WaitForWindow();
  ASSERT_NE(dialog, 0u);
  // The second window must not show "one" from the first.
  EXPECT_TRUE(Runs(dialog).empty());
  // The served user closes it: close then finished, and nothing was sent in between since.
  Ok({{"op", "close"}, {"hwnd", dialog}});
  // This also covers the stray close at the start. Had that been answered, the earlier wait would
  // have stopped at the surplus finished message, and the real one would now lie among the bytes
  // before this close.
  const auto closing = wire_->Next(Chat(kChatCodeClose));
  ASSERT_TRUE(closing);
  EXPECT_FALSE(Contains(*closing, {11, 0, 0, 0}));
  ASSERT_TRUE(wire_->Next(Chat(kChatCodeFinished)));
}

// The partner opens and closes at once: its close arrives while the window is being made, and the
// window still ends, answering only finished.
TEST_F(ServedChat, PartnerCloseWhileTheWindowIsMadeEndsIt) {
  // Whether the close meets a window still being made depends on timing, so the attempt is
  // repeated on the same session.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Bytes openThenClose = Chat(kChatCodeOpen);
    const Bytes close = Chat(kChatCodeClose);
    // One write carries both messages, so the close is right behind the open and leaves the window
    // little time to appear.
    openThenClose.insert(openThenClose.end(), close.begin(), close.end());
    Send(openThenClose);
    const auto before = wire_->Next(Chat(kChatCodeFinished));
    ASSERT_TRUE(before) << "the window did not end";
    EXPECT_FALSE(Contains(*before, {11, 0, 0, 0})) << "something other than finished was sent";
    EXPECT_TRUE(WaitForNoWindow());
    // The window can be gone a moment before the chat counts as closed, and the next round's open
    // must not meet a chat that still counts as open.
    EXPECT_TRUE(servertest::WaitUntil([&] { return !Hooks().client.load()->Chat().IsOpen(); }));
  }
}

TEST_F(ServedChat, FileTransferBusyKeepsTheTextInTheBoxAndSendsNothing) {
  Send(Chat(kChatCodeOpen));
  const std::uint64_t dialog = WaitForWindow();
  ASSERT_NE(dialog, 0u);
  // The open code passed through the hook before the window could show, so the client is known by
  // now.
  vncClient* client = Hooks().client.load();
  ASSERT_NE(client, nullptr);
  client->SetFileTransferMark(true);
  Ok({{"op", "type"}, {"hwnd", dialog}, {"id", kChatInputId}, {"text", "hi"}});
  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", kChatSendId}});
  Sync(dialog);
  // A sent text leaves the box, so finding "hi" still there shows that the press sent nothing and
  // lost nothing.
  EXPECT_EQ(Control(dialog, kChatInputId).value("text", ""), "hi");
  client->SetFileTransferMark(false);
  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", kChatSendId}});
  // The only text sent is the second press's.
  const auto before = wire_->Next(Chat(3, "hi\n"));
  ASSERT_TRUE(before);
  EXPECT_FALSE(Contains(*before, {11, 0, 0, 0}));
}

TEST_F(ServedChat, OpenChatWithAsksTheViewerToOpenAndItsOpenOpensOurs) {
  server.OpenChatWith("127.0.0.1");
  ASSERT_TRUE(wire_->Next(Chat(kChatCodeOpen)));
  // Asking the viewer makes no window on this side yet; it takes the viewer's own open message to
  // bring it up.
  EXPECT_EQ(ChatWindows(), 0);
  Send(Chat(kChatCodeOpen));
  EXPECT_NE(WaitForWindow(), 0u);
}

TEST_F(ServedChat, SessionEndClosesAnOpenWindow) {
  Send(Chat(kChatCodeOpen));
  ASSERT_NE(WaitForWindow(), 0u);
  // Closing the viewer's end of the connection ends the session without any chat message.
  peer_.fd.Reset();
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  EXPECT_TRUE(WaitForNoWindow());
}

TEST_F(ServedChat, PartnerLabelAndTitleComeFromThePartnersUserName) {
  struct Case {
    std::string user;
    std::string prefix;
  };
  const std::string longName(130, 'n');
  // The label is cut to 124 characters and three dots, but the title carries all 130.
  const Case cases[] = {
      {"Marta", "<Marta>: "},
      {longName, "<" + std::string(124, 'n') + "...>: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Bytes info = {144, 0, 0, 0};
    // The total is the record's 8-byte head and the name: 13 for "Marta". The record below is for
    // key 4, low byte first, followed by two bytes of padding.
    const Bytes total = U32(std::uint32_t(8 + c.user.size()));
    info.insert(info.end(), total.begin(), total.end());
    const Bytes record = {4, 0, 0, 0};
    info.insert(info.end(), record.begin(), record.end());
    const Bytes length = U32(std::uint32_t(c.user.size()));
    info.insert(info.end(), length.begin(), length.end());
    info.insert(info.end(), c.user.begin(), c.user.end());
    Send(info);
    Send(Chat(kChatCodeOpen));
    title_ = "Chat with <" + c.user + "> - Halvek Remote";
    const std::uint64_t dialog = WaitForWindow();
    ASSERT_NE(dialog, 0u) << Request({{"op", "windows"}}).dump();
    Send(Chat(1, "x"));
    EXPECT_TRUE(WaitForRuns(dialog, {{c.prefix, kRed}, {"x", 0}}));
    // Label and title are checked on a newly opened window, so each case closes its own before the
    // next name is sent.
    Send(Chat(kChatCodeClose));
    ASSERT_TRUE(wire_->Next(Chat(kChatCodeFinished)));
    EXPECT_TRUE(WaitForNoWindow());
  }
}

TEST(ChatLabels, LongLabelsAreCutAndThePrefixIsBounded) {
  struct Case {
    std::size_t length;
    std::string want;
  };
  // 127 characters are the most that stay whole. From 128 on, 124 are kept and the dots bring the
  // result back to 127.
  const Case cases[] = {
      {0, ""},
      {127, std::string(127, 'n')},
      {128, std::string(124, 'n') + "..."},
      {130, std::string(124, 'n') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ChatLabel(std::string(c.length, 'n')), c.want);
  }
  EXPECT_EQ(ChatLabelPrefix("ana"), "<ana>: ");
  // The limit fits the longest label exactly: 1 for "<", 127 for the label and 3 for ">: ". A
  // longer name given directly is not shortened first; the finished prefix is cut at 131 bytes,
  // which can cost it the closing part. In the last check of the next test, "<aa" and 42
  // three-byte characters make 129, and one more would make 132.
  EXPECT_EQ(ChatLabelPrefix(std::string(200, 'n')).size(), 131u);
}

std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Names of characters of 2, 3 and 4 bytes: a label, its history prefix, the own label and the
// window title keep whole characters only.
TEST(ChatLabels, MultiByteNamesAreCutBetweenCharacters) {
  // Each string is one character in UTF-8. A cut by byte count alone could leave its first bytes
  // without the rest.
  const std::string n2 = "\xC3\xB1", e3 = "\xE2\x82\xAC", s4 = "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    std::string label;  // what ChatLabel keeps
    std::string own;    // the own label: its first 127 bytes at most
  };
  // The label keeps as many whole characters as fit in 124 bytes before the dots, the own label as
  // many as fit in 127 without dots. For "a" and 64 two-byte characters, 129 bytes in all, the
  // label keeps 1 + 61 * 2 = 123, since another would make 125, and the own label keeps 1 + 63 * 2
  // = 127.
  const Case cases[] = {
      {Times(n2, 63) + "a", Times(n2, 63) + "a", Times(n2, 63) + "a"},              // 127 bytes: whole
      {Times(n2, 64), Times(n2, 62) + "...", Times(n2, 63)},                        // 128
      {"a" + Times(n2, 64), "a" + Times(n2, 61) + "...", "a" + Times(n2, 63)},      // 129
      {Times(e3, 43), Times(e3, 41) + "...", Times(e3, 42)},                        // 129
      {"ab" + Times(e3, 42), "ab" + Times(e3, 40) + "...", "ab" + Times(e3, 41)},   // 128
      {Times(s4, 32), Times(s4, 31) + "...", Times(s4, 31)},                        // 128
      {"abc" + Times(s4, 32), "abc" + Times(s4, 30) + "...", "abc" + Times(s4, 31)},  // 131
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name.size() << " bytes");
    EXPECT_EQ(ChatLabel(c.name), c.label);
    EXPECT_EQ(ChatLabelPrefix(c.label), "<" + c.label + ">: ");
    // The name is set before the client is made, and each case makes its own client, so no label
    // carries over from the case before.
    SetInfoValue(kInfoKeyUserName, c.name);
    vncClient client;
    EXPECT_EQ(client.Chat().OwnLabel(), c.own);
  }
  SetInfoValue(kInfoKeyUserName, "");
  // A prefix over its limit ends before the character that would not fit.
  EXPECT_EQ(ChatLabelPrefix("aa" + Times(e3, 43)), "<aa" + Times(e3, 42));
}

}  // namespace
