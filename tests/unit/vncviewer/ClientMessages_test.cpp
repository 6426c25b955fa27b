// The messages a running viewer session sends, byte for byte as the server reads them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "morvex/HalvekInfo.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "tests/support/TempRoot.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "win/ui/MessageBox.h"

namespace {

using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

Bytes S32(std::int32_t v) {
  const auto u = std::uint32_t(v);
  return {std::uint8_t(u >> 24), std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u)};
}

// A running session with a server of the given minor; the server's end stays open for reading.
class RunningSession {
 public:
  explicit RunningSession(const VNCOptions& opts = {}, int minor = 236)
      : peer_([minor](PeerSide& s) {
          s.Write(viewertest::Version(minor));
          s.Read(12);
          s.U32(1);
          s.Read(1);
          if (minor == 236) s.Read(4);
          s.Write(viewertest::ServerInit(1000, 700, "msgs"));
          s.Read(20);  // SetPixelFormat
        }) {
    peer_.KeepOpenAfterScript();
    conn_ = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", peer_.port(), ui_);
    ok_ = conn_->Run() == 1;
    peer_.Join();
    server_ = std::make_unique<PeerSide>(peer_.fd());
    encodings_ = ReadEncodings();
  }
  bool ok() const { return ok_; }
  ClientConnection& conn() { return *conn_; }
  viewertest::RecordingUi& ui() { return ui_; }
  Bytes Read(std::size_t n) { return server_->Read(n); }
  PeerSide& server() { return *server_; }
  const std::vector<std::int32_t>& encodings() const { return encodings_; }
  // Nothing more arrives: a marker key event is the very next message.
  bool NothingElseSent() {
    conn_->SendKeyEvent(0x55AA, true);
    return Read(8) == Bytes({4, 1, 0, 0, 0, 0, 0x55, 0xAA});
  }

  std::vector<std::int32_t> ReadEncodings() {
    const Bytes head = Read(4);
    if (head.size() != 4 || head[0] != 2 || head[1] != 0) return {};
    const std::size_t n = std::size_t(head[2]) << 8 | head[3];
    const Bytes body = Read(n * 4);
    std::vector<std::int32_t> list;
    for (std::size_t i = 0; i + 4 <= body.size(); i += 4)
      list.push_back(std::int32_t(std::uint32_t(body[i]) << 24 | std::uint32_t(body[i + 1]) << 16 |
                                  std::uint32_t(body[i + 2]) << 8 | body[i + 3]));
    return list;
  }

 private:
  viewertest::RecordingUi ui_;
  ScriptedPeer peer_;
  std::unique_ptr<ClientConnection> conn_;
  std::unique_ptr<PeerSide> server_;
  bool ok_ = false;
  std::vector<std::int32_t> encodings_;
};

std::vector<std::int32_t> Range(int from, int to) {  // from down to to, inclusive
  std::vector<std::int32_t> v;
  for (int e = from; e >= to; --e) v.push_back(e);
  return v;
}

TEST(ViewerMessages, EncodingListFollowsTheOptions) {
  struct Case {
    const char* name;
    int preferred, compress, quality;
    bool cursor;
    std::vector<std::int32_t> want;
  };
  std::vector<std::int32_t> zrle = Range(16, 0);
  zrle.insert(zrle.end(), {-250, -26, -65530, -224, -223});
  std::vector<std::int32_t> tight = {7};
  for (int e : Range(16, 8)) tight.push_back(e);
  for (int e : Range(6, 0)) tight.push_back(e);
  tight.insert(tight.end(), {-256, -240, -239, -23, -65530, -224, -223});
  std::vector<std::int32_t> noLevels = Range(16, 0);
  noLevels.insert(noLevels.end(), {-65530, -224, -223});
  std::vector<std::int32_t> unknown = Range(16, 0);
  unknown.insert(unknown.end(), {-254, -65530, -224, -223});
  const Case cases[] = {
      {"zrle 6/6", 16, 6, 6, false, zrle},
      {"tight with cursor shapes", 7, 0, 9, true, tight},
      {"levels of 10 are left out", 16, 10, 12, false, noLevels},
      {"preferred out of range", 40, 2, -1, false, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VNCOptions opts;
    opts.preferredEncoding = c.preferred;
    opts.compressLevel = c.compress;
    opts.qualityLevel = c.quality;
    opts.remoteCursorShapes = c.cursor;
    RunningSession s(opts);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.encodings(), c.want);
    EXPECT_EQ(s.conn().BytesPerPixel(), 4);
  }
}

TEST(ViewerMessages, PointerKeysAndWheel) {
  VNCOptions opts;
  opts.scaleNumerator = 1;
  opts.scaleDenominator = 2;
  RunningSession s(opts);
  ASSERT_TRUE(s.ok());
  ClientConnection& c = s.conn();

  c.SendPointerEvent(-5, -1, 1);
  EXPECT_EQ(s.Read(6), (Bytes{5, 1, 0, 0, 0, 0}));
  c.SendKeyEvent(0xFF0D, true);
  c.SendKeyEvent(0x61, false);
  EXPECT_EQ(s.Read(16), (Bytes{4, 1, 0, 0, 0, 0, 0xFF, 0x0D, 4, 0, 0, 0, 0, 0, 0, 0x61}));

  // View pixels scaled by denominator/numerator, after the scroll offset; left+right buttons.
  c.SetScrollOffset(10, 20);
  c.TranslatePointerEvent(100, 50, 0x0001 | 0x0002);
  EXPECT_EQ(s.Read(6), (Bytes{5, 5, 0, 220, 0, 140}));
  // Middle button with a wheel turn towards the user: the wheel bit, then a release at the spot.
  c.TranslatePointerEvent(0, 0, 0x0010 | (std::uint32_t(std::uint16_t(-120)) << 16));
  EXPECT_EQ(s.Read(12), (Bytes{5, 2 | 16, 0, 20, 0, 40, 5, 0, 0, 20, 0, 40}));

  struct Wheel {
    int delta;
    int clicks;
    std::uint8_t bit;
  };
  c.SendPointerEvent(300, 2, 4);
  s.Read(6);
  for (const Wheel w : {Wheel{240, 2, 8}, Wheel{121, 2, 8}, Wheel{120, 1, 8}, Wheel{-1, 1, 16}}) {
    SCOPED_TRACE(w.delta);
    c.SendWheelClicks(w.delta);
    for (int i = 0; i < w.clicks; ++i) {
      EXPECT_EQ(s.Read(6), (Bytes{5, std::uint8_t(4 | w.bit), 1, 44, 0, 2}));
      EXPECT_EQ(s.Read(6), (Bytes{5, 4, 1, 44, 0, 2}));
    }
  }
  c.SendWheelClicks(0);
  c.SendWheelClicks(INT32_MIN);
  EXPECT_TRUE(s.NothingElseSent());
}

TEST(ViewerMessages, UpdateRequestsAndTheSlowVersions) {
  RunningSession s;
  ASSERT_TRUE(s.ok());
  ClientConnection& c = s.conn();
  const Bytes full = {3, 0, 0, 0, 0, 0, 0x03, 0xE8, 0x02, 0xBC};
  const Bytes incremental = {3, 1, 0, 0, 0, 0, 0x03, 0xE8, 0x02, 0xBC};

  c.SendIncrementalUpdateRequest();  // before any full request: nothing
  c.SendFullUpdateRequest();
  EXPECT_EQ(s.Read(10), full);
  c.RequestNextUpdate();
  c.RequestNextUpdate();
  EXPECT_EQ(s.Read(10), incremental);
  EXPECT_EQ(s.Read(10), incremental);
  c.SetDormant(true);
  c.RequestNextUpdate();  // nothing while dormant
  c.SetDormant(false);
  EXPECT_EQ(s.Read(10), incremental);

  // The partner says it is version 1.85x: one incremental request after each full one.
  const std::string version = "1.85x";
  Bytes info = {144, 0, 0, 0};
  const Bytes length = S32(std::int32_t(8 + version.size()));
  info.insert(info.end(), length.begin(), length.end());
  info.insert(info.end(), {1, 0, 0, 0});
  const Bytes vlen = S32(std::int32_t(version.size()));
  info.insert(info.end(), vlen.begin(), vlen.end());
  info.insert(info.end(), version.begin(), version.end());
  s.server().Write(info);
  std::uint8_t head[8];
  c.ReadExact(head, sizeof head);
  std::vector<std::uint16_t> keys;
  ASSERT_TRUE(c.Info().ReadMessage(head, sizeof head, keys));
  ASSERT_EQ(c.Info().GetInfoValue(kInfoKeyVersion), version);
  c.RequestNextUpdate();
  c.RequestNextUpdate();
  EXPECT_EQ(s.Read(10), incremental);
  EXPECT_TRUE(s.NothingElseSent());

  // A pending format change of an unchanged format and no full update needed: incremental.
  c.SendFullUpdateRequest();
  EXPECT_EQ(s.Read(10), full);
  c.SetFormatChangePending(true);
  c.RequestNextUpdate();
  EXPECT_EQ(s.Read(20)[0], 0);
  EXPECT_EQ(s.ReadEncodings().size(), 22u);
  EXPECT_EQ(s.Read(10), incremental);
  c.SetFormatChangePending(true);
  c.SetFullUpdateNeeded(true);
  c.RequestNextUpdate();
  s.Read(20);
  s.ReadEncodings();
  EXPECT_EQ(s.Read(10), full);
}

// The view window asks for the next update after drawing one. When the server is gone, the write
// fails: on the window's thread that ends the session instead of leaving the window procedure
// with the exception (which ended the whole program).
TEST(ViewerMessages, AnUpdateRequestFromTheWindowToAGoneServerEndsOnlyTheSession) {
  RunningSession s;
  ASSERT_TRUE(s.ok());
  ClientConnection& c = s.conn();
  c.SendFullUpdateRequest();
  ASSERT_EQ(s.Read(10).size(), 10u);
  // The server resets the connection; its descriptor stays open on /dev/null for the fixture.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(s.server().fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  const int null = ::open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  ASSERT_GE(::dup2(null, s.server().fd()), 0);
  ::close(null);
  c.SetFormatChangePending(true);
  EXPECT_THROW(c.RequestNextUpdate(), WarningException);  // what the window procedure got
  c.SetFormatChangePending(true);
  EXPECT_NO_THROW(c.RequestNextUpdateFromWindow());
  std::uint8_t byte = 0;
  EXPECT_ANY_THROW(c.ReadExact(&byte, 1)) << "the session's reads end";
}

TEST(ViewerMessages, OwnMessagesOnlyToAnExtendedServer) {
  for (int minor : {236, 3}) {
    SCOPED_TRACE(minor);
    RunningSession s({}, minor);
    ASSERT_TRUE(s.ok());
    ClientConnection& c = s.conn();
    c.SetMonitors(3, 0);
    EXPECT_TRUE(c.SendScale(2));
    EXPECT_TRUE(c.SendServerInput(true));
    EXPECT_TRUE(c.SendServerInput(false));
    EXPECT_TRUE(c.SendBlackScreen(true));
    EXPECT_TRUE(c.SendRestart(true));
    EXPECT_TRUE(c.SendMonitor(41112));
    EXPECT_TRUE(c.SendMonitor(41110 + 0));  // the current one: nothing
    EXPECT_TRUE(c.SendMonitor(41200));      // outside the menu: nothing
    EXPECT_TRUE(c.SendSingleWindow(9999, 9999));
    EXPECT_TRUE(c.SendSingleWindow(-4, 30));
    if (minor == 236) {
      EXPECT_EQ(s.Read(4), (Bytes{8, 2, 0, 0}));
      EXPECT_EQ(s.Read(4), (Bytes{9, 1, 0, 0}));
      EXPECT_EQ(s.Read(4), (Bytes{9, 0, 0, 0}));
      EXPECT_EQ(s.Read(4), (Bytes{9, 0x11, 0, 0}));
      EXPECT_EQ(s.Read(4), (Bytes{9, 0x21, 0, 0}));
      EXPECT_EQ(s.Read(4), (Bytes{9, 0x32, 0, 0}));
      EXPECT_EQ(s.Read(6), (Bytes{10, 0, 0, 1, 0, 1}));
      EXPECT_EQ(s.Read(6), (Bytes{10, 0, 0, 0, 0, 30}));
    }
    c.SendToolRequest(3, "ipconfig");
    Bytes tool = {7, 29, 0, 3, 0, 0, 0, 0, 0, 0, 0, 8};
    tool.insert(tool.end(), {'i', 'p', 'c', 'o', 'n', 'f', 'i', 'g'});
    EXPECT_EQ(s.Read(tool.size()), tool);
    EXPECT_TRUE(s.NothingElseSent());
  }
}

TEST(ViewerMessages, ViewOnlyAndFileTransferHoldInputBack) {
  VNCOptions opts;
  opts.viewOnly = true;
  RunningSession s(opts);
  ASSERT_TRUE(s.ok());
  ClientConnection& c = s.conn();
  c.SendBlackScreen(true);
  c.SendRestart(false);
  s.ui().SetFileTransferWindowOpen(true);
  c.SendPointerEvent(1, 1, 1);
  c.SendKeyEvent(0x61, true);
  c.SendFullUpdateRequest();
  s.ui().SetFileTransferWindowOpen(false);
  EXPECT_TRUE(s.NothingElseSent());
}

// The first failed input send is reported once and ends the session (1128 with 3 after a key, 1
// after a pointer event); input sends nothing more: no second box, no second end.
TEST(ViewerMessages, AWriteErrorEndsWithAReportAndAFrameMessage) {
  for (const bool keyFirst : {true, false}) {
    SCOPED_TRACE(keyFirst ? "key first" : "pointer first");
    RunningSession s;
    ASSERT_TRUE(s.ok());
    ClientConnection& c = s.conn();
    ::shutdown(s.server().fd(), SHUT_RDWR);
    ::shutdown(c.Socket(), SHUT_WR);  // every later send fails at once
    win::MessageBoxScript boxes;
    for (int i = 0; i < 2; ++i) {
      if (keyFirst == (i == 0))
        c.SendKeyEvent(0x61, true);
      else
        c.TranslatePointerEvent(1, 1, 0);
    }
    EXPECT_FALSE(c.Alive());
    const auto records = boxes.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "WriteExact: Socket error while writing.");
    ASSERT_EQ(s.ui().posted.size(), 1u);
    EXPECT_EQ(s.ui().posted[0], (std::pair<unsigned, unsigned long>(1128, keyFirst ? 3 : 1)));
    c.SendFullUpdateRequest();  // swallowed
  }
}

}  // namespace
