// The viewer's reading thread against a scripted server: the values that open a session, the
// handling of each server message, session values, role-swap refusals, cursor shapes and the
// soft cursor, and hostile bytes that must end the session cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "morvex/HalvekInfo.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/decoders/CursorDecoder.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/GdiHandle.h"
#include "win/ui/MessageBox.h"

namespace {

using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

constexpr int kW = 40, kH = 30;
constexpr unsigned kSessionEnded = 1128;

class LoopUi : public viewertest::RecordingUi {
 public:
  void Bell() override {
    if (bellFails) throw std::bad_alloc();
    if (bellBlocks) {
      bellEntered = true;
      bellReleased.wait();
    }
    ++bells;
  }
  void ServerClipboardText(const char* text, std::size_t n) override {
    std::lock_guard g(lock);
    clipboard.assign(text, n);
    clipboardTerminated = text[n] == '\0';
  }
  long Ended() {
    std::lock_guard g(lock);
    for (const auto& [m, w] : posted)
      if (m == kSessionEnded) return long(w);
    return 0;
  }
  bool Posted(unsigned message, unsigned long wParam) {
    std::lock_guard g(lock);
    for (const auto& p : posted)
      if (p.first == message && p.second == wParam) return true;
    return false;
  }
  std::atomic<int> bells{0};
  std::atomic<bool> bellFails{false};
  std::atomic<bool> bellBlocks{false}, bellEntered{false};
  std::shared_future<void> bellReleased;
  std::string clipboard;
  bool clipboardTerminated = false;
};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

void Put16(Bytes& b, unsigned v) { b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void Put32(Bytes& b, std::uint32_t v) { Put16(b, v >> 16), Put16(b, v & 0xFFFF); }
void Rect(Bytes& b, unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t encoding) {
  Put16(b, x), Put16(b, y), Put16(b, w), Put16(b, h), Put32(b, std::uint32_t(encoding));
}
void Pixel(Bytes& b, std::uint32_t rgb) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(rgb >> (8 * i)));
}
// One session-value record per (key, text).
Bytes Values(const std::vector<std::pair<std::uint16_t, std::string>>& values) {
  Bytes records;
  for (const auto& [key, text] : values) {
    records.insert(records.end(), {std::uint8_t(key), std::uint8_t(key >> 8), 0, 0});
    Put32(records, std::uint32_t(text.size()));
    records.insert(records.end(), text.begin(), text.end());
  }
  Bytes m = {144, 0, 0, 0};
  Put32(m, std::uint32_t(records.size()));
  m.insert(m.end(), records.begin(), records.end());
  return m;
}
Bytes Record(std::uint16_t key, const std::string& text) {
  Bytes m = Values({{key, text}});
  return Bytes(m.begin() + 8, m.end());
}
Bytes FullRequest() { return {3, 0, 0, 0, 0, 0, 0, kW, 0, kH}; }

// A session with a server of minor 236 whose reading thread runs; the server's end is read and
// written by the test. The opening messages up to the first update request are checked by
// Opening(); most tests skip them with SkipOpening().
class LoopSession {
 public:
  explicit LoopSession(VNCOptions opts = {}, vncServer* server = nullptr)
      : peer_([](PeerSide& s) {
          s.Write(viewertest::Version(236));
          s.Read(12);
          s.U32(1);
          s.Read(1);
          s.Read(4);  // the session kind
          s.Write(viewertest::ServerInit(kW, kH, "loop  "));
          s.Read(20);  // SetPixelFormat
        }) {
    peer_.KeepOpenAfterScript();
    conn_ = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", peer_.port(), ui_, server);
    ok_ = conn_->Run() == 1;
    peer_.Join();
    side_ = std::make_unique<PeerSide>(peer_.fd());
    const Bytes head = side_->Read(4);
    if (head.size() == 4) side_->Read((std::size_t(head[2]) << 8 | head[3]) * 4);  // SetEncodings
    if (ok_) conn_->StartReadingThread();
  }
  ~LoopSession() { conn_->StopReadingThread(); }
  void SkipOpening() {
    // SetServerInput, the two values of nine and ten bytes, the first request.
    Read(4 + 8 + 2 * 13);
    EXPECT_EQ(Read(10), FullRequest());
  }
  bool ok() const { return ok_; }
  ClientConnection& conn() { return *conn_; }
  LoopUi& ui() { return ui_; }
  Bytes Read(std::size_t n) { return side_->Read(n); }
  void Write(const Bytes& b) { side_->Write(b); }
  // What the viewer has written and the test not yet read.
  Bytes ReadAvailable() {
    Bytes all;
    std::uint8_t piece[4096];
    for (ssize_t r; (r = ::recv(side_->fd(), piece, sizeof piece, MSG_DONTWAIT)) > 0;)
      all.insert(all.end(), piece, piece + r);
    return all;
  }
  // The next message is the answer to a marker 143: the stream is still in step.
  bool StillInStep() {
    Write({143});
    return Read(10) == FullRequest();
  }

 private:
  LoopUi ui_;
  ScriptedPeer peer_;
  std::unique_ptr<ClientConnection> conn_;
  std::unique_ptr<PeerSide> side_;
  bool ok_ = false;
};

TEST(ViewerLoop, TitleGroupsDigitsOfAnIdOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"123456789", "123 456 789"}, {"1234", "1 234"},   {"123", "123"},
      {"123456789012345", "123 456 789 012 345"},        {"1234567890123456", "1234567890123456"},
      {"12a45", "12a45"},           {"", ""},            {"12345", "12 345"}};
  for (const auto& [id, title] : cases) EXPECT_EQ(ClientConnection::GroupIdDigits(id), title) << id;
}

TEST(ViewerLoop, ConnectionTimeCountsWholeHoursMinutesAndSeconds) {
  EXPECT_EQ(ClientConnection::ConnectionTimeText((3 * 3600 + 2 * 60 + 5) * 1000 + 900),
            "Connection time: 3h, 2 min, 5 sec");
  EXPECT_EQ(ClientConnection::ConnectionTimeText(59999), "Connection time: 0h, 0 min, 59 sec");
}

TEST(ViewerLoop, OpeningSendsScaleInputValuesAndTheFirstRequest) {
  win::MessageBoxScript script;
  VNCOptions opts;
  opts.serverScale = 3;
  opts.removeWallpaper = true;
  opts.disableRemoteInput = true;
  const int before = ClientConnection::OpenSessionCount();
  LoopSession s(opts);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.Read(4), Bytes({8, 3, 0, 0}));  // SetScale
  EXPECT_EQ(s.Read(4), Bytes({9, 1, 0, 0}));  // SetServerInput: input off
  Bytes values = {144, 0, 0, 0, 0, 0, 0, 25};
  for (const Bytes& r : {Record(9, "TRUE"), Record(10, "FALSE")}) values.insert(values.end(), r.begin(), r.end());
  EXPECT_EQ(s.Read(values.size()), values);
  EXPECT_EQ(s.Read(10), FullRequest());
  EXPECT_EQ(ClientConnection::OpenSessionCount(), before + 1);
  EXPECT_EQ(GetLocalInfoValue(kInfoKeyVersion), "2.43b");
  s.conn().StopReadingThread();
  EXPECT_EQ(ClientConnection::OpenSessionCount(), before);
}

TEST(ViewerLoop, SmallMessagesAreAnsweredAndTheStreamStaysInStep) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  s.Write({2});  // bell
  Bytes cut = {3, 0, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  s.Write(cut);
  s.Write({1, 0, 0, 0, 0, 2});  // two colour-map entries, read and dropped
  s.Write(Bytes(12, 0));
  s.Write({142});
  s.Write(Bytes(10, 7));
  s.Write({141, 0x7F, 0, 0});  // bit 7 clear: nothing
  EXPECT_TRUE(s.StillInStep());
  EXPECT_EQ(s.ui().bells, 1);
  std::lock_guard g(s.ui().lock);
  EXPECT_EQ(s.ui().clipboard, "hello");
  EXPECT_TRUE(s.ui().clipboardTerminated);
}

TEST(ViewerLoop, ResizeMessageRebuildsTheFramebuffer) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  s.Write({4, 0, 0, 20, 0, 10});
  s.Write({143});
  EXPECT_EQ(s.Read(10), Bytes({3, 0, 0, 0, 0, 0, 0, 20, 0, 10}));
  int w = 0, h = 0;
  s.conn().FramebufferRgb(&w, &h);
  EXPECT_EQ(w, 20);
  EXPECT_EQ(h, 10);
  s.Write({4, 0, 0xFF, 0xFF, 0xFF, 0xFF});  // beyond the framebuffer limit
  EXPECT_TRUE(WaitFor([&] { return s.ui().Ended() != 0; }));
  EXPECT_EQ(s.ui().Ended(), 1);
}

TEST(ViewerLoop, AnUnsolicitedRoleSwapKeepsTheSocketAndTheSession) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  s.Write({141, 0x80, 0, 0});
  EXPECT_TRUE(s.StillInStep());
  EXPECT_FALSE(s.conn().SocketHandedOver());
  EXPECT_EQ(s.ui().Ended(), 0);
}

TEST(ViewerLoop, ASwapAskedByTheServerNeedsTheTechniciansYes) {
  {
    win::MessageBoxScript script;  // no answer: the default button, No
    LoopSession s;
    ASSERT_TRUE(s.ok());
    s.SkipOpening();
    s.Write({140, 129, 0, 0});
    EXPECT_EQ(s.Read(10), FullRequest());  // not 140: refused, the session goes on
    ASSERT_EQ(script.Records().size(), 1u);
    EXPECT_EQ(script.Records()[0].answer, win::IDNO);
    EXPECT_FALSE(s.conn().WritesStopped());
    s.Write({141, 0x82, 0, 0});  // an answer to the refused request changes nothing
    EXPECT_TRUE(s.StillInStep());
    EXPECT_FALSE(s.conn().SocketHandedOver());
  }
  {
    win::MessageBoxScript script;
    script.Push(win::IDYES);
    LoopSession s;  // agreed, but no local server to take the socket: the session ends
    ASSERT_TRUE(s.ok());
    s.SkipOpening();
    s.Write({140, 129, 0, 0});
    EXPECT_EQ(s.Read(4), Bytes({140, 1, 0, 0}));
    EXPECT_TRUE(WaitFor([&] { return s.ui().Ended() != 0; }));
    EXPECT_TRUE(s.conn().WritesStopped());
    EXPECT_FALSE(s.conn().SocketHandedOver());
  }
}

void StopLocalServer(vncServer& server) {
  server.KillAuthClients();
  server.KillUnauthClients();
  server.WaitUntilAuthEmpty();
  server.WaitUntilUnauthEmpty();
}

// The greeting of the local server that took the socket.
bool LocalServerGreets(LoopSession& s) {
  const Bytes v = s.Read(12);
  return v.size() == 12 && std::string(v.begin(), v.begin() + 8) == "RFB 003.";
}

// The swap is agreed on 140 and made on the 141 that answers it: until then the socket stays
// (writes stopped), and after it the next bytes on the wire are the local server's.
TEST(ViewerLoop, AnAgreedSwapHandsTheSocketOverOnTheServersAnswer) {
  vncServer server;
  vncClientThread::Install(server);
  win::MessageBoxScript script;
  script.Push(win::IDYES);
  LoopSession s(VNCOptions{}, &server);
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  s.Write({140, 130, 0, 0});
  EXPECT_EQ(s.Read(4), Bytes({140, 2, 0, 0}));
  s.Write({141, 0x02, 0, 0});  // no swap bit: nothing
  s.Write({2});                // messages before the answer are still handled
  EXPECT_TRUE(WaitFor([&] { return s.ui().bells >= 1; }));
  EXPECT_FALSE(s.conn().SocketHandedOver());
  EXPECT_EQ(s.ui().Ended(), 0);
  s.Write({141, 0x82, 0, 0});
  EXPECT_TRUE(LocalServerGreets(s));
  EXPECT_TRUE(WaitFor([&] { return s.ui().Ended() != 0; }));
  EXPECT_EQ(s.ui().Ended(), 3);
  EXPECT_TRUE(s.conn().SocketHandedOver());
  EXPECT_EQ(s.conn().Socket(), -1);
  s.conn().StopReadingThread();
  StopLocalServer(server);
}

// Pointer, key and update-request writers on other threads while the swap happens: nothing of
// theirs follows the agreeing 140, and after the 141 the local server alone writes.
TEST(ViewerLoop, WritersOnOtherThreadsStopAtTheSwap) {
  vncServer server;
  vncClientThread::Install(server);
  win::MessageBoxScript script;
  script.Push(win::IDYES);
  LoopSession s(VNCOptions{}, &server);
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  std::atomic<bool> run{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; run && i < 200000; ++i) {
        if (t == 0) s.conn().SendPointerEvent(i % kW, i % kH, 0);
        if (t == 1) s.conn().SendKeyEvent(0x61, i % 2 == 0);
        if (t == 2) s.conn().RequestNextUpdate();  // as the chat window's thread does
      }
    });
  // Some of their messages first, then the request.
  bool sawWriters = false;
  for (int i = 0; i < 200 && !sawWriters; ++i) {
    const Bytes type = s.Read(1);
    ASSERT_EQ(type.size(), 1u);
    const std::size_t rest = type[0] == 5 ? 5 : type[0] == 4 ? 7 : type[0] == 3 ? 9 : 0;
    ASSERT_NE(rest, 0u) << int(type[0]);
    ASSERT_EQ(s.Read(rest).size(), rest);
    sawWriters = i > 20;
  }
  s.Write({140, 130, 0, 0});
  bool answered = false;
  for (int i = 0; i < 10000000 && !answered; ++i) {
    const Bytes type = s.Read(1);
    ASSERT_EQ(type.size(), 1u);
    if (type[0] == 140) {
      EXPECT_EQ(s.Read(3), Bytes({2, 0, 0}));
      answered = true;
      continue;
    }
    const std::size_t rest = type[0] == 5 ? 5 : type[0] == 4 ? 7 : type[0] == 3 ? 9 : 0;
    ASSERT_NE(rest, 0u) << int(type[0]);
    ASSERT_EQ(s.Read(rest).size(), rest);
  }
  ASSERT_TRUE(answered);
  s.Write({141, 0x82, 0, 0});
  EXPECT_TRUE(LocalServerGreets(s));
  EXPECT_TRUE(WaitFor([&] { return s.conn().SocketHandedOver(); }));
  run = false;
  for (std::thread& w : writers) w.join();
  s.conn().StopReadingThread();
  StopLocalServer(server);
}

// Colour-mode changes acted on by the reading thread while another thread (the chat window's)
// asks for updates: every message leaves whole, and the last format sent is the last mode's.
TEST(ViewerLoop, UpdateRequestsFromAnotherThreadAndFormatChangesStayWhole) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  std::atomic<bool> run{true};
  std::thread chat([&] {
    for (int i = 0; run && i < 100000; ++i) s.conn().RequestNextUpdate();
  });
  for (int k = 0; k < 20; ++k) {
    s.Write(Values({{11, k % 2 == 0 ? "5,4" : "5,1"}}));
    s.Write({0, 0, 0, 0});
  }
  s.Write({143, 2});  // answered, then the bell: all the viewer wrote before is on the wire
  ASSERT_TRUE(WaitFor([&] { return s.ui().bells >= 1; }));
  run = false;
  chat.join();
  const Bytes sent = s.ReadAvailable();
  std::size_t at = 0, formats = 0, lastFormat = 0;
  while (at < sent.size()) {
    const std::uint8_t type = sent[at];
    if (type == 0) {
      lastFormat = at;
      ++formats;
      at += 20;
    } else if (type == 2 && at + 4 <= sent.size()) {
      at += 4 + 4 * (std::size_t(sent[at + 2]) << 8 | sent[at + 3]);
    } else if (type == 3) {
      at += 10;
    } else {
      FAIL() << "message type " << int(type) << " at " << at;
    }
  }
  EXPECT_EQ(at, sent.size());
  ASSERT_GE(formats, 1u);
  // Mode 1: 8 bits, depth 8, shifts 0, 3, 6, no grey levels.
  EXPECT_EQ(Bytes(sent.begin() + long(lastFormat), sent.begin() + long(lastFormat) + 20),
            Bytes({0, 0, 0, 0, 8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}));
}

// A reading thread held up in a handler: stopping gives up after the limit instead of waiting on.
TEST(ViewerLoop, StoppingWaitsForTheReadingThreadOnlyUpToItsLimit) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  std::promise<void> release;
  s.ui().bellReleased = release.get_future().share();
  s.ui().bellBlocks = true;
  s.Write({2});
  ASSERT_TRUE(WaitFor([&] { return s.ui().bellEntered.load(); }));
  EXPECT_EQ(s.conn().StopLimit(), std::chrono::seconds(100));
  s.conn().SetStopLimit(std::chrono::milliseconds(50));
  auto stopped = std::async(std::launch::async, [&] { return s.conn().StopReadingThread(); });
  const bool returned = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(stopped.get());
  s.conn().SetStopLimit(std::chrono::seconds(20));
  EXPECT_TRUE(s.conn().StopReadingThread());  // once the handler is done
}

TEST(ViewerLoop, StateValueShowsItsErrorBox) {
  const std::pair<const char*, std::string> cases[] = {
      {"WORKSTATION_LOCKED",
       "Remote computer is locked!\r\n\r\nYou can unlock the computer only if Halvek Remote is running\r\n"
       "as a system service in Host Mode on the remote computer."},
      {"MULTIPLE_CONNECTION_REJECTED", "Error: MULTIPLE_CONNECTION_REJECTED"}};
  for (const auto& [value, text] : cases) {
    win::MessageBoxScript script;
    LoopSession s;
    ASSERT_TRUE(s.ok());
    s.SkipOpening();
    s.Write(Values({{5, value}}));
    ASSERT_TRUE(script.WaitForBoxes(1, std::chrono::milliseconds(5000)));
    EXPECT_EQ(script.Records()[0].text, text);
    EXPECT_EQ(script.Records()[0].caption, "Halvek Remote Error");
    EXPECT_FALSE(s.conn().Alive());
  }
}

TEST(ViewerLoop, EncodingValueChangesTheColourModeAndTheNextFormat) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  s.Write(Values({{11, "abc"}}));
  s.Write({0, 0, 0, 0});  // an empty update: the next request is incremental, the format unchanged
  EXPECT_EQ(s.Read(1), Bytes({3}));
  EXPECT_EQ(s.Read(9)[0], 1);
  s.Write(Values({{11, "5,4"}}));
  s.Write({0, 0, 0, 0});
  const Bytes spf = s.Read(20);
  EXPECT_EQ(spf, Bytes({0, 0, 0, 0, 8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 1, 0, 0}));
  const Bytes head = s.Read(4);
  ASSERT_EQ(head.size(), 4u);
  const Bytes list = s.Read((std::size_t(head[2]) << 8 | head[3]) * 4);
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 4), Bytes({0, 0, 0, 5}));  // hextile first
  EXPECT_EQ(s.Read(10), FullRequest());                                  // a new format: all of it
  EXPECT_EQ(s.conn().Options().colourMode, 4);
  EXPECT_TRUE(s.conn().GreyLevelsRequested());
}

TEST(ViewerLoop, IdAndUserValuesMakeTheTitleAndOverlayPostsTheNotice) {
  vncServer server;
  server.SetUseGateway(true);
  win::MessageBoxScript script;
  LoopSession s(VNCOptions{}, &server);
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  s.Write(Values({{2, "123456789"}}));
  EXPECT_TRUE(s.StillInStep());
  EXPECT_EQ(s.conn().WindowTitle(), "123 456 789");
  s.Write(Values({{4, "ana"}, {12, "TRUE"}}));
  EXPECT_TRUE(s.StillInStep());
  EXPECT_EQ(s.conn().WindowTitle(), "ana (123 456 789)");
  EXPECT_EQ(s.ui().title, "ana (123 456 789)");
  EXPECT_TRUE(s.ui().Posted(32769, 1));
}

struct Hostile {
  const char* name;
  Bytes bytes;
};

TEST(ViewerLoop, HostileMessagesEndTheSessionCleanly) {
  Bytes hugeCursor = {0, 0, 0, 1};
  Rect(hugeCursor, 0, 0, 0xFFFF, 0xFFFF, -239);
  Bytes hugeXCursor = {0, 0, 0, 1};
  Rect(hugeXCursor, 0, 0, 4096, 4096, -240);
  Bytes bigRecord = {144, 0, 0, 0, 0, 0, 0x10, 0x09, 2, 0, 0, 0, 0, 0, 0x10, 0x01};
  const Hostile cases[] = {
      {"clipboard text of 4 GiB", {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0}},
      {"clipboard text just over the limit", {3, 0, 0, 0, 0x01, 0x00, 0x00, 0x01}},
      {"a rich cursor of 65535 x 65535", hugeCursor},
      {"an x cursor of 4096 x 4096", hugeXCursor},
      {"session values over the message limit", {144, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"a session value over the record limit", bigRecord},
      {"a record cut short inside its message", {144, 0, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0}},
      {"an unknown message type", {250}},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    win::MessageBoxScript script;
    LoopSession s;
    ASSERT_TRUE(s.ok());
    s.SkipOpening();
    s.Write(c.bytes);
    EXPECT_TRUE(WaitFor([&] { return s.ui().Ended() != 0; }));
    EXPECT_EQ(s.ui().Ended(), 1);
  }
}

// An exception of no viewer kind (here a failed allocation) ends this session with a report, and
// the process (a served side with it) goes on.
TEST(ViewerLoop, AnyOtherExceptionEndsOnlyTheSession) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  s.ui().bellFails = true;
  s.Write({2});
  EXPECT_TRUE(WaitFor([&] { return s.ui().Ended() != 0; }));
  EXPECT_EQ(s.ui().Ended(), 1);
}

// --- Cursor shapes and the soft cursor -------------------------------------------------------

std::uint32_t Background(int x, int y) { return std::uint32_t(x * 6) << 16 | std::uint32_t(y * 8) << 8 | 0x40; }

Bytes RawScreen() {
  Bytes u = {0, 0, 0, 1};
  Rect(u, 0, 0, kW, kH, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) Pixel(u, Background(x, y));
  return u;
}

std::uint32_t At(const std::vector<std::uint8_t>& rgb, int x, int y) {
  const std::uint8_t* p = &rgb[(std::size_t(y) * kW + x) * 3];
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

// Waits for the request that follows an update, so the update has been drawn.
void SendUpdate(LoopSession& s, const Bytes& u) {
  s.Write(u);
  const Bytes r = s.Read(10);
  ASSERT_EQ(r.size(), 10u);
  ASSERT_EQ(r[0], 3);
}

// An 8 x 3 x-cursor: row 0 all primary, row 1 the left half, row 2 none (secondary); the mask
// covers rows 0 and 1 fully and only the first pixel of row 2.
Bytes XCursor(unsigned hotX, unsigned hotY) {
  Bytes u = {0, 0, 0, 1};
  Rect(u, hotX, hotY, 8, 3, -240);
  u.insert(u.end(), {255, 0, 0, 0, 0, 255});  // primary red, secondary blue
  u.insert(u.end(), {0xFF, 0xF0, 0x00});
  u.insert(u.end(), {0xFF, 0xFF, 0x80});
  return u;
}

TEST(ViewerCursor, XCursorIsStoredAndDrawnAtThePointerAndLeavesNoTrace) {
  win::MessageBoxScript script;
  VNCOptions opts;
  opts.remoteCursorShapes = true;
  LoopSession s(opts);
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  ASSERT_NO_FATAL_FAILURE(SendUpdate(s, RawScreen()));
  const std::vector<std::uint8_t> clean = s.conn().FramebufferRgb();
  s.conn().MoveLocalCursor(10, 10);
  ASSERT_NO_FATAL_FAILURE(SendUpdate(s, XCursor(40, 1)));
  SoftCursorInfo info;
  ASSERT_TRUE(s.conn().GetCursorInfo(info));
  EXPECT_EQ(info.width, 8);
  EXPECT_EQ(info.height, 3);
  EXPECT_EQ(info.hotX, 7);  // limited to width - 1
  EXPECT_EQ(info.hotY, 1);
  const std::vector<std::uint8_t> mask = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(info.mask, mask);
  // Drawn with its hotspot at (10, 10): the cursor covers x 3..10, y 9..11.
  std::vector<std::uint8_t> drawn = s.conn().FramebufferRgb();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      std::uint32_t want = Background(x, y);
      const int cx = x - 3, cy = y - 9;
      if (cx >= 0 && cx < 8 && cy >= 0 && cy < 3 && mask[std::size_t(cy) * 8 + cx])
        want = (cy == 0 || (cy == 1 && cx < 4)) ? 0xFF0000 : 0x0000FF;
      ASSERT_EQ(At(drawn, x, y), want) << x << "," << y;
    }
  // A rectangle drawn under the cursor: the cursor is taken out and put back over the new content.
  Bytes u = {0, 0, 0, 1};
  Rect(u, 0, 8, 12, 4, 0);
  for (int i = 0; i < 48; ++i) Pixel(u, 0x00FF00);
  ASSERT_NO_FATAL_FAILURE(SendUpdate(s, u));
  // Moved away, nothing of it stays: the screen is the content the server sent.
  s.conn().MoveLocalCursor(35, 25);
  s.conn().DropCursorShape();
  std::vector<std::uint8_t> after = s.conn().FramebufferRgb();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const std::uint32_t want = (y >= 8 && y < 12 && x < 12) ? 0x00FF00 : At(clean, x, y);
      ASSERT_EQ(At(after, x, y), want) << x << "," << y;
    }
}

TEST(ViewerCursor, PartlyOutsideDrawsOnlyInsideAndAZeroShapeTurnsItOff) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  ASSERT_NO_FATAL_FAILURE(SendUpdate(s, RawScreen()));
  const std::vector<std::uint8_t> clean = s.conn().FramebufferRgb();
  s.conn().MoveLocalCursor(kW - 2, 0);
  // 1-pixel-wide x-cursor of 2 rows: 0x80 gives primary, the other bits are ignored.
  Bytes u = {0, 0, 0, 1};
  Rect(u, 0, 1, 1, 2, -240);
  u.insert(u.end(), {1, 2, 3, 4, 5, 6, 0x7F, 0x80, 0x80, 0x80});  // row 0: only ignored bits set
  ASSERT_NO_FATAL_FAILURE(SendUpdate(s, u));
  std::vector<std::uint8_t> drawn = s.conn().FramebufferRgb();
  EXPECT_EQ(At(drawn, kW - 2, 0), 0x010203u);  // row 1 of the shape at the hotspot; row 0 is above the top
  EXPECT_EQ(At(drawn, kW - 2, 1), Background(kW - 2, 1));
  // A 0 x 0 shape reads nothing more and restores the screen.
  Bytes off = {0, 0, 0, 1};
  Rect(off, 0, 0, 0, 0, -239);
  ASSERT_NO_FATAL_FAILURE(SendUpdate(s, off));
  SoftCursorInfo info;
  EXPECT_FALSE(s.conn().GetCursorInfo(info));
  EXPECT_EQ(s.conn().FramebufferRgb(), clean);
  EXPECT_TRUE(s.StillInStep());
}

TEST(ViewerCursor, RichCursorInTheSessionFormatAndAMoveDuringDrawingWaits) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  ASSERT_NO_FATAL_FAILURE(SendUpdate(s, RawScreen()));
  s.conn().MoveLocalCursor(5, 5);
  Bytes u = {0, 0, 0, 1};
  Rect(u, 0, 0, 2, 2, -239);
  Pixel(u, 0x112233), Pixel(u, 0x445566), Pixel(u, 0x778899), Pixel(u, 0xAABBCC);
  u.insert(u.end(), {0xC0, 0x40});
  ASSERT_NO_FATAL_FAILURE(SendUpdate(s, u));
  SoftCursorInfo info;
  ASSERT_TRUE(s.conn().GetCursorInfo(info));
  EXPECT_EQ(info.mask, std::vector<std::uint8_t>({1, 1, 0, 1}));
  std::vector<std::uint8_t> fb = s.conn().FramebufferRgb();
  EXPECT_EQ(At(fb, 5, 5), 0x112233u);
  EXPECT_EQ(At(fb, 6, 5), 0x445566u);
  EXPECT_EQ(At(fb, 5, 6), Background(5, 6));
  EXPECT_EQ(At(fb, 6, 6), 0xAABBCCu);
  // A decoder holds the area: a move into it leaves the cursor hidden until the rectangle ends.
  s.conn().HideCursorInArea(0, 0, 20, 20);
  s.conn().MoveLocalCursor(8, 8);
  ASSERT_TRUE(s.conn().GetCursorInfo(info));
  EXPECT_TRUE(info.hidden);
  fb = s.conn().FramebufferRgb();
  EXPECT_EQ(At(fb, 5, 5), Background(5, 5));
  EXPECT_EQ(At(fb, 8, 8), Background(8, 8));
  s.conn().RestoreCursor();
  ASSERT_TRUE(s.conn().GetCursorInfo(info));
  EXPECT_FALSE(info.hidden);
  EXPECT_EQ(At(s.conn().FramebufferRgb(), 8, 8), 0x112233u);
}

// The view paints its area from the framebuffer at the scroll offsets, dimmed by half while the
// file-transfer window is open.
TEST(ViewerPaint, TheViewShowsTheFramebufferAtItsOffsetsAndDimsItForFileTransfer) {
  win::MessageBoxScript script;
  LoopSession s;
  ASSERT_TRUE(s.ok());
  s.SkipOpening();
  ASSERT_NO_FATAL_FAILURE(SendUpdate(s, RawScreen()));
  win::BITMAPINFO bi;
  bi.bmiHeader.biWidth = kW;
  bi.bmiHeader.biHeight = -kH;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  win::UniqueBitmap view(win::CreateDIBSection(nullptr, bi, win::DIB_RGB_COLORS, &bits));
  win::UniqueDC dc(win::CreateCompatibleDC(nullptr));
  ASSERT_TRUE(view && dc);
  const win::HGDIOBJ previous = win::SelectObject(dc.get(), view.get());
  s.conn().SetScrollOffset(2, 3);
  s.conn().PaintView(dc.get(), win::RECT{10, 10, 30, 20});
  auto rgb = [&](int x, int y) {
    const win::COLORREF c = win::GetPixel(dc.get(), x, y);
    return std::uint32_t(win::GetRValue(c)) << 16 | std::uint32_t(win::GetGValue(c)) << 8 | win::GetBValue(c);
  };
  EXPECT_EQ(rgb(10, 10), Background(12, 13));
  EXPECT_EQ(rgb(29, 19), Background(31, 22));
  EXPECT_EQ(rgb(9, 10), 0u);  // outside the area: untouched
  s.ui().SetFileTransferWindowOpen(true);
  s.conn().PaintView(dc.get(), win::RECT{0, 0, 4, 4});
  const std::uint32_t full = Background(3, 4);
  const auto dim = [](std::uint32_t c) { return (c * 127 + 127) / 255; };
  EXPECT_EQ(rgb(1, 1), dim(full >> 16 & 0xFF) << 16 | dim(full >> 8 & 0xFF) << 8 | dim(full & 0xFF));
  s.ui().SetFileTransferWindowOpen(false);
  win::SelectObject(dc.get(), previous);
}

}  // namespace
