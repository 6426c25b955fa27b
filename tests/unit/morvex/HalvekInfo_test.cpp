// Tests of the session-value exchange against hand-built wire bytes over loopback TCP, and of two
// exchanging ends over a socket pair: layouts, requests, limits and staying in step.
#include "morvex/HalvekInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "morvex/vncLog.h"

#include "socket_test_support.h"

namespace {

using namespace socktest;
using Bytes = std::vector<std::uint8_t>;

// The tests play the peer on the raw end of a connection: small helpers build the message bytes,
// the fixture's Receive writes them and passes the type byte and then the rest to HalvekInfo
// through this transport, and ReadRaw fetches what comes back. Answers to requests are drawn from
// the local table that SetInfoValue fills, which outlives a test, so the tests that depend on it
// empty it first. One test puts a second HalvekInfo in the peer's place and lets the two ends talk
// to each other.
class SocketTransport : public HalvekInfo::Transport {
 public:
  explicit SocketTransport(VSocket& socket) : socket_(socket) {}
  bool WriteBytes(const void* data, std::size_t n) override { return socket_.SendAll(data, n); }
  bool ReadBytes(void* data, std::size_t n) override { return socket_.ReadAll(data, n); }

 private:
  VSocket& socket_;
};

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Most significant byte first: the shifts 24, 16, 8 and 0 turn 0x01020304 into 1, 2, 3, 4.
void PutU32BE(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A record as the peer writes it; length defaults to the data's size.
Bytes Rec(std::uint16_t key, const std::string& data, std::int64_t length = -1) {
  // The key goes out low byte first, unlike the lengths: 0x8001 is written as 01 80.
  Bytes out{static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8), 0xAB, 0xCD};  // padding ignored
  // Any negative length means the data's own size. The parameter has 64 bits so that 0xFFFFFFFF
  // can be given as a real length and not be taken for -1.
  PutU32BE(out, length < 0 ? static_cast<std::uint32_t>(data.size()) : static_cast<std::uint32_t>(length));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A message with the records; total defaults to their size.
Bytes Msg(const std::vector<Bytes>& records, std::int64_t total = -1) {
  Bytes body;
  for (const Bytes& r : records) Append(body, r);
  Bytes out{144, 0, 0, 0};
  // The total counts the records with their own 8-byte heads but not this message's 8-byte header:
  // one record with "Ana" gives 8 + 3 = 11.
  PutU32BE(out, total < 0 ? static_cast<std::uint32_t>(body.size()) : static_cast<std::uint32_t>(total));
  Append(out, body);
  return out;
}

// The records as this side writes them: padding zero.
Bytes OwnRec(std::uint16_t key, const std::string& data) {
  Bytes r = Rec(key, data);
  r[2] = r[3] = 0;
  return r;
}

// The members depend on each other in the order they are declared: info_ works through transport_,
// which holds a reference to the socket in pair_. Destruction runs in reverse, so no reference
// outlives its target.
class HalvekInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLocalTable();
    // Table-driven tests call SetUp again for each case, so the old objects go first, the user
    // before the used, before pair_ is replaced beneath them.
    info_.reset();
    transport_.reset();
    pair_ = MakeTcpPair();
    ASSERT_TRUE(pair_.socket);
    transport_ = std::make_unique<SocketTransport>(*pair_.socket);
    info_ = std::make_unique<HalvekInfo>(HalvekInfo::kServerSide, *transport_);
    info_->SetEnabled(true);
  }
  void TearDown() override { ClearLocalTable(); }
  static void ClearLocalTable() {
    // An empty text counts as no value: it is not sent for a request, neither for its own key nor
    // for all keys.
    for (std::uint16_t key = 0; key <= 12; ++key) SetInfoValue(key, "");
  }

  // Lets the peer's bytes arrive, then reads them as the protocol loop would: type byte first.
  bool Receive(const Bytes& wire, std::vector<std::uint16_t>& keys, std::size_t headLength = 1) {
    EXPECT_TRUE(WriteRaw(Peer(), wire));
    // Room for the whole 8-byte message header. ReadMessage is told how much of it was already
    // taken and reads the remainder itself, so headLength must stay between 1 and 8.
    std::uint8_t head[8];
    if (!pair_.socket->ReadAll(head, headLength)) return false;
    return info_->ReadMessage(head, headLength, keys);
  }
  int Peer() const { return pair_.peer.Get(); }
  // Silence can only be judged by waiting, here for 100 ms, so each use costs that time when the
  // test passes.
  bool PeerGetsNothing() const { return !Readable(Peer(), 100); }

  TcpPair pair_;
  std::unique_ptr<SocketTransport> transport_;
  std::unique_ptr<HalvekInfo> info_;
};

TEST_F(HalvekInfoTest, FlushWritesOneMessageOfTheRecords) {
  info_->AppendRecordString(kInfoKeyVersion, "2.43b");
  info_->AppendRecord(0xFFFF, 0, nullptr);
  ASSERT_TRUE(info_->Flush());
  // The length 21 is 8 + 5 bytes for the version record and 8 for the request, which is a head
  // without data.
  const Bytes expected = {144, 0, 0, 0, 0, 0, 0, 21,                   // type, padding, length
                          1, 0, 0, 0, 0, 0, 0, 5, '2', '.', '4', '3', 'b',  // key 1 (LE), length 5 (BE)
                          0xFF, 0xFF, 0, 0, 0, 0, 0, 0};                // request for all, no data
  EXPECT_EQ(ReadRaw(Peer(), expected.size()), expected);
  ASSERT_TRUE(info_->Flush());
  EXPECT_TRUE(PeerGetsNothing()) << "nothing pending, nothing sent";
}

// A peer that does not speak the exchange gets nothing, and nothing is kept for it: broadcasts far
// beyond one message's limit are neither queued nor logged as dropped.
TEST_F(HalvekInfoTest, NothingIsQueuedWhileSwitchedOff) {
  info_->SetEnabled(false);
  const std::string path = ::testing::TempDir() + "halvekinfo_off_test.log";
  // Text left by an earlier run could otherwise be found by the search for "dropped" below.
  std::remove(path.c_str());
  vnclog.SetLogFile(path.c_str());
  vnclog.SetLogLevel(LL_ALL);
  vnclog.EnableFileOutput();
  // With their heads the 200 records would come to 200 * 1008 = 201,600 bytes.
  const std::string name(1000, 'a');
  for (int i = 0; i < 200; ++i) info_->AppendRecordString(kInfoKeyUserName, name);
  vnclog.SetLogLevel(0);
  EXPECT_TRUE(info_->Flush());
  EXPECT_TRUE(PeerGetsNothing());
  std::ifstream in(path);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("dropped"), std::string::npos) << logged.substr(0, 300);
  info_->SetEnabled(true);
  ASSERT_TRUE(info_->Flush());
  EXPECT_TRUE(PeerGetsNothing()) << "what came while off is not sent later";
  info_->AppendRecordString(kInfoKeyUserName, "Ana");
  ASSERT_TRUE(info_->Flush());
  // 19 bytes are the message header of 8, the record head of 8 and the three letters.
  EXPECT_EQ(ReadRaw(Peer(), 19), Msg({OwnRec(kInfoKeyUserName, "Ana")}));
}

// The text is both what the served end sends and what the viewer must read back. A row with an
// empty text must not arrive at all, yet still reads back as empty.
struct ExchangeCase {
  std::uint16_t key;
  const char* text;
  bool local;  // kept in the local table; otherwise sent as a single record
};

// Both ends of a session over a socket pair, with a value under every key in use.
TEST(HalvekInfoExchange, BothEndsExchangeEveryKey) {
  // The local rows must stay in key order, because the expected keys are built by walking this
  // list while the table is sent by key.
  const ExchangeCase cases[] = {
      {kInfoKeyVersion, "2.43b", true},      {kInfoKeyId, "123 456 789", true},
      {kInfoKeyUserName, "Ana Pérez", true}, {kInfoKeyState, "", true},
      {kInfoKeyViewOnly, "TRUE", true},      {kInfoKeyService, "FALSE", true},
      {kInfoKeyPointer, "640,-3", false},    {kInfoKeyHideWallpaper, "TRUE", false},
      {kInfoKeyBlackScreen, "FALSE", false}, {kInfoKeyEncoding, "16,2", false},
      {kInfoKeyOverlay, "TRUE", false},
  };
  // This test does not use the fixture, so it empties the local table itself; a leftover value
  // would add a key to both messages.
  for (std::uint16_t key = 0; key <= 12; ++key) SetInfoValue(key, "");
  for (const ExchangeCase& c : cases) {
    if (c.local) SetInfoValue(c.key, c.text);
  }
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  VSocket servedSocket, viewerSocket;
  servedSocket.AttachHandle(sv[0]);
  viewerSocket.AttachHandle(sv[1]);
  SocketTransport servedTransport(servedSocket), viewerTransport(viewerSocket);
  HalvekInfo served(HalvekInfo::kServerSide, servedTransport), viewer(HalvekInfo::kViewerSide, viewerTransport);
  served.SetEnabled(true);
  viewer.SetEnabled(true);

  // What a served session sends at its start, plus the single records.
  served.QueueLocalValue(kInfoKeyAll);
  for (const ExchangeCase& c : cases) {
    if (!c.local) served.AppendRecordString(c.key, c.text);
  }
  // This asks for all values in the same message. Both ends live in one process and share its
  // local table, so the viewer's answer holds the very values the served end has just sent.
  served.AppendRecord(kInfoRequestBase + kInfoKeyAll, 0, nullptr);
  // One thread plays both ends, each writing before the other reads. That works because these
  // short messages fit into the socket's buffer.
  ASSERT_TRUE(served.Flush());

  std::uint8_t type = 0;
  std::vector<std::uint16_t> keys;
  ASSERT_TRUE(viewerSocket.ReadAll(&type, 1));
  ASSERT_TRUE(viewer.ReadMessage(&type, 1, keys));  // and answers the request
  std::vector<std::uint16_t> expectedKeys;
  // Two passes over the rows give the order on the wire: the queued table first, then the single
  // records, with the empty state row skipped.
  for (bool local : {true, false}) {
    for (const ExchangeCase& c : cases) {
      if (c.local == local && *c.text != '\0') expectedKeys.push_back(c.key);
    }
  }
  EXPECT_EQ(keys, expectedKeys) << "local values in key order, then the single records";
  for (const ExchangeCase& c : cases) EXPECT_EQ(viewer.GetInfoValue(c.key), c.text) << c.key;
  // No row uses key 3, and a key that never arrived reads as empty.
  EXPECT_EQ(viewer.GetInfoValue(3), "");

  ASSERT_TRUE(servedSocket.ReadAll(&type, 1));
  ASSERT_TRUE(served.ReadMessage(&type, 1, keys));
  EXPECT_EQ(keys, (std::vector<std::uint16_t>{1, 2, 4, 6, 8})) << "every non-empty local value";
  EXPECT_EQ(served.GetInfoValue(kInfoKeyUserName), "Ana Pérez");
  // A single record does not enter the local table, so the viewer had no pointer value to answer
  // with.
  EXPECT_EQ(served.GetInfoValue(kInfoKeyPointer), "");
}

// One case of input and everything it must cause. The keys are those of the last message alone,
// since a read replaces what an earlier one left in the vector.
struct ReadCase {
  const char* name;
  std::vector<Bytes> wire;  // messages, read one after the other
  std::vector<std::uint16_t> keys;  // of the last message
  std::vector<std::pair<std::uint16_t, std::string>> values;
  Bytes answer;  // what the peer gets back
  std::size_t headLength = 1;
};

TEST_F(HalvekInfoTest, ReadsMessagesByTheTable) {
  // A key above 0x8000 asks for the key that much lower: 0x8001 asks for 1 and 0x8005 for 5, while
  // 0x8000 itself is still a value. In the zero byte case the explicit size 9 (4 + 1 + 4) keeps
  // the part after the zero in the record. A value of zero length is neither stored nor listed
  // among the keys.
  const ReadCase cases[] = {
      {"empty message", {Msg({})}, {}, {{1, ""}}, {}},
      {"values in arrival order", {Msg({Rec(4, "Ana"), Rec(2, "99"), Rec(1, "1.85")})}, {4, 2, 1},
       {{4, "Ana"}, {2, "99"}, {1, "1.85"}}, {}},
      {"whole header read by the caller", {Msg({Rec(4, "Bo")})}, {4}, {{4, "Bo"}}, {}, 8},
      {"zero-length value keeps the earlier one", {Msg({Rec(4, "Ana")}), Msg({Rec(4, "")})}, {}, {{4, "Ana"}}, {}},
      {"later value replaces", {Msg({Rec(2, "x"), Rec(2, "y")})}, {2, 2}, {{2, "y"}}, {}},
      {"text ends at a zero byte", {Msg({Rec(7, std::string("12,3\0junk", 9))})}, {7}, {{7, "12,3"}}, {}},
      {"key 0x8000 still carries a value", {Msg({Rec(0x8000, "v")})}, {0x8000}, {{0x8000, "v"}}, {}},
      {"request for one key", {Msg({Rec(0x8001, "")})}, {}, {}, Msg({OwnRec(1, "2.43b")})},
      {"request for all", {Msg({Rec(0xFFFF, ""), Rec(9, "TRUE")})}, {9}, {{9, "TRUE"}},
       Msg({OwnRec(1, "2.43b"), OwnRec(6, "FALSE")})},
      {"request for an empty value gets nothing", {Msg({Rec(0x8005, "")})}, {}, {}, {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // SetUp has just emptied the table, so these two values are all there is to answer with, and a
    // request for all gives two records.
    SetInfoValue(kInfoKeyVersion, "2.43b");
    SetInfoValue(kInfoKeyViewOnly, "FALSE");
    std::vector<std::uint16_t> keys;
    for (const Bytes& message : c.wire) ASSERT_TRUE(Receive(message, keys, c.headLength));
    EXPECT_EQ(keys, c.keys);
    for (const auto& [key, text] : c.values) EXPECT_EQ(info_->GetInfoValue(key), text) << key;
    if (!c.answer.empty()) {
      EXPECT_EQ(ReadRaw(Peer(), c.answer.size()), c.answer);
    }
    // With the expected answer already read, this catches a surplus record, or an answer where
    // none is due.
    EXPECT_TRUE(PeerGetsNothing());
  }
}

// A request that carries data anyway has it consumed, so the next record and message parse.
TEST_F(HalvekInfoTest, RequestRecordsAreConsumedExactly) {
  SetInfoValue(kInfoKeyVersion, "2.43b");
  Bytes wire = Msg({Rec(0x8001, "xyz"), Rec(4, "Bo"), Rec(0xFFFF, ""), Rec(2, "77")});
  // Both messages go out in one write, so the first read must stop exactly at its own end and
  // leave the second in the socket.
  Append(wire, Msg({Rec(12, "TRUE")}));
  std::vector<std::uint16_t> keys;
  ASSERT_TRUE(Receive(wire, keys));
  EXPECT_EQ(keys, (std::vector<std::uint16_t>{4, 2}));
  EXPECT_EQ(info_->GetInfoValue(4), "Bo");
  EXPECT_EQ(info_->GetInfoValue(2), "77");
  // Version is the one value set. Key 0x8001 asks for it by name and 0xFFFF as part of all, so it
  // appears twice.
  const Bytes answer = Msg({OwnRec(1, "2.43b"), OwnRec(1, "2.43b")});  // one answer, two requests
  EXPECT_EQ(ReadRaw(Peer(), answer.size()), answer);

  std::uint8_t type = 0;
  ASSERT_TRUE(pair_.socket->ReadAll(&type, 1));
  EXPECT_EQ(type, 144);
  ASSERT_TRUE(info_->ReadMessage(&type, 1, keys));
  EXPECT_EQ(keys, std::vector<std::uint16_t>{12});
  EXPECT_EQ(info_->GetInfoValue(12), "TRUE");
}

// The log text matters because a broken connection would make the read fail too; the message shows
// that a length was the cause.
struct BadCase {
  const char* name;
  Bytes wire;
  const char* logText;
};

// Lengths beyond the limits end the session before anything is read or allocated for them.
TEST_F(HalvekInfoTest, OverLongMessagesEndTheSession) {
  // Two cases in numbers: with a total of 12, the record's head leaves 4 bytes but announces 10.
  // With a total of 14, the first record takes 8 + 2, and the 4 bytes left cannot hold another
  // 8-byte head.
  const BadCase cases[] = {
      {"message length at its maximum", Msg({}, 0xFFFFFFFF), "over the limit"},
      {"message one over the limit", Msg({}, kMaxInfoMessageLength + 1), "over the limit"},
      {"record length at its maximum", Msg({Rec(4, "", 0xFFFFFFFF)}, 16), "over the limit"},
      {"record one over the limit", Msg({Rec(4, "", kMaxInfoRecordLength + 1)}, kMaxInfoMessageLength),
       "over the limit"},
      {"record past the message's end", Msg({Rec(4, "abcdefghij")}, 12), "over the limit"},
      {"request with too much data", Msg({Rec(0xFFFF, "", 0x10000000)}, 64), "over the limit"},
      {"too few bytes for a record", Msg({}, 4), "too few for a record"},
      {"second record past the end", Msg({Rec(4, "ab"), Rec(2, "c")}, 14), "too few for a record"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LogCapture log;
    std::vector<std::uint16_t> keys;
    EXPECT_FALSE(Receive(c.wire, keys));
    EXPECT_TRUE(log.Contains(c.logText)) << log.Text();
  }
}

TEST_F(HalvekInfoTest, PeerGoneMidRecordEndsTheSession) {
  Bytes wire = Msg({Rec(4, "Ana"), Rec(2, "123456")});
  // Three bytes less leave "123" of a record that announces six.
  wire.resize(wire.size() - 3);
  ASSERT_TRUE(WriteRaw(Peer(), wire));
  // Closing the peer's end turns the read for the rest into a failure; with the end still open it
  // would wait for more.
  pair_.peer.Reset();
  std::uint8_t type = 0;
  ASSERT_TRUE(pair_.socket->ReadAll(&type, 1));
  std::vector<std::uint16_t> keys;
  EXPECT_FALSE(info_->ReadMessage(&type, 1, keys));
  EXPECT_EQ(keys, std::vector<std::uint16_t>{4}) << "the keys gathered so far";
}

TEST_F(HalvekInfoTest, OwnRecordsStayWithinThePeersLimits) {
  LogCapture log;
  info_->AppendRecordString(kInfoKeyUserName, "Ana");
  info_->AppendRecordString(kInfoKeyId, std::string(kMaxInfoRecordLength + 1, 'x'));
  EXPECT_TRUE(log.Contains("dropped, over the limit"));
  const std::string filler(kMaxInfoRecordLength, 'f');
  // The record with "Ana" takes its head of 8 and 3 letters. The overlong id before it was dropped
  // and adds nothing. The loop then adds fillers, heads included, for as long as one more still
  // fits.
  std::size_t size = 8 + 3;
  while (size + 8 + filler.size() <= kMaxInfoMessageLength) {
    info_->AppendRecordString(100, filler);
    size += 8 + filler.size();
  }
  info_->AppendRecordString(101, filler);  // one too many for the message
  ASSERT_TRUE(info_->Flush());
  // An exact count followed by silence shows that the last filler was dropped while the message
  // already queued went out whole.
  Bytes got = ReadRaw(Peer(), 8 + size);
  ASSERT_EQ(got.size(), 8 + size);
  // The first record lies behind the 8-byte message header and is 11 bytes long, so it spans bytes
  // 8 to 18.
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 19), OwnRec(kInfoKeyUserName, "Ana"));
  EXPECT_TRUE(PeerGetsNothing());
}

TEST_F(HalvekInfoTest, ViewOnlyStateIsSetAndQueued) {
  info_->SendViewOnlyState(kInfoTrue);
  EXPECT_EQ(GetLocalInfoValue(kInfoKeyViewOnly), "TRUE");
  ASSERT_TRUE(info_->Flush());
  EXPECT_EQ(ReadRaw(Peer(), 20), Msg({OwnRec(kInfoKeyViewOnly, "TRUE")}));
}

TEST(HalvekInfoVersion, ComparesAsBytes) {
  // The first differing byte decides, not the number's value: "1.849" is below "1.85" because '4'
  // is below '5', whatever follows. The last row needs bytes compared as unsigned: 0xC3 is above
  // '1', but as a signed char it would be negative and come below.
  const std::pair<const char*, bool> cases[] = {
      {"1.8", false}, {"1.849", false}, {"", false}, {"1.84z", false}, {"1.85", true},
      {"1.851", true}, {"1.9", true},   {"2.43b", true}, {"\xC3\xA9", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(IsVersionAtLeast185(text), expected) << text;
}

}  // namespace
