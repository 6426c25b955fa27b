// The viewer-message reader driven from memory: every message type reaches its handler with
// its fields, the stream stays in step, and hostile lengths end the session without allocation.
#include "morvex/vncClientReader.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/HalvekInfo.h"
#include "rfb/rfbproto.h"
#include "socket_test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds the viewer-message reader from a byte vector and records each handler call as a line of
// text, which the tests compare with expected strings. The same memory source serves the reader
// and the session-info transport, so both consume one stream and a wrong length in either shifts
// what follows. Tests therefore often end the input with a small known message: if it decodes
// correctly, the one before was consumed exactly. Other tests give lengths far beyond the data and
// expect the read to fail.
class MemorySource : public vncClientSource, public HalvekInfo::Transport {
 public:
  explicit MemorySource(Bytes data) : data_(std::move(data)) {}
  bool ReadBytes(void* out, std::size_t n) override {
    // Compares against what is left, not pos_ + n, which could wrap for a huge n. pos_ never
    // passes the end, so the subtraction cannot go negative.
    if (n > data_.size() - pos_) {
      // A short read uses up the rest and copies nothing, like a connection that closed in the
      // middle of a field.
      pos_ = data_.size();
      return false;
    }
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool WriteBytes(const void* d, std::size_t n) override {
    written.insert(written.end(), static_cast<const std::uint8_t*>(d), static_cast<const std::uint8_t*>(d) + n);
    return true;
  }
  std::size_t Left() const { return data_.size() - pos_; }
  Bytes written;

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Writes each call as one line of text.
class RecordingHandler : public vncClientMessageHandler {
 public:
  // The transport must be the source the reader uses: session-info records are read through it
  // directly, from the point where the reader stopped.
  explicit RecordingHandler(HalvekInfo::Transport& transport) : info_(HalvekInfo::kServerSide, transport) {
    info_.SetEnabled(true);
  }
  // Kept apart from calls, since it is also told of messages that reach no other handler. "7F " is
  // type 7 with the file-transfer mark, "7 " the same type without it.
  void BeginMessage(std::uint8_t type, bool ft) override { begins << int(type) << (ft ? "F " : " "); }
  bool OnSetPixelFormat(const rfb::PixelFormat& f, bool grey) override {
    return Say("pf bpp=", int(f.bitsPerPixel), " rmax=", f.redMax, " gshift=", int(f.greenShift), " grey=", grey);
  }
  bool OnSetEncodings(const std::vector<std::int32_t>& e) override {
    std::ostringstream s;
    for (std::int32_t v : e) s << ' ' << v;
    return Say("enc", s.str());
  }
  bool OnUpdateRequest(bool inc, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) override {
    return Say("req inc=", inc, ' ', x, ',', y, ' ', w, 'x', h);
  }
  void OnKeyEvent(std::uint32_t k, bool down) override { Say("key ", k, down ? " down" : " up"); }
  void OnPointerEvent(std::uint8_t m, std::uint16_t x, std::uint16_t y) override {
    Say("ptr ", int(m), ' ', x, ',', y);
  }
  bool OnClientCutText(std::string t) override { return Say("cut '", t, "'"); }
  bool OnFileTransfer(const vncFileTransferHeader& h, vncPayload& p) override {
    // The buffer is sized by the smaller of the bytes left and takeFromPayload, so a claimed
    // length of 4 GB allocates no more than the test asked for. Whatever is not taken here is left
    // for the reader to drop.
    std::string head(std::size_t(std::min<std::uint64_t>(p.Remaining(), takeFromPayload)), '\0');
    if (!p.Read(head.data(), head.size())) return Say("ft read failed");
    return Say("ft ", int(h.contentType), " p=", h.Param16(), " size=", h.size, " len=", h.length, " took '", head,
               "'");
  }
  bool OnToolRequest(std::uint16_t kind, std::string t) override { return Say("tool ", kind, " '", t, "'"); }
  void OnSetScale(std::uint8_t d, bool ex) override { Say("scale ", int(d), ex ? " ex" : ""); }
  bool OnServerInput(std::uint8_t c) override { return Say("input ", int(c)); }
  void OnSetSingleWindow(std::uint16_t x, std::uint16_t y) override { Say("sw ", x, ',', y); }
  bool OnTextChat(std::uint32_t l, const std::string& t) override { return Say("chat ", l, " '", t, "'"); }
  bool OnSessionKind(std::uint8_t k) override { return Say("kind ", int(k)); }
  bool OnSessionInfo(const std::uint8_t head[8]) override {
    std::vector<std::uint16_t> keys;
    // The reader has consumed the 8-byte head; the records after it are still in the stream and
    // are read here.
    if (!info_.ReadMessage(head, 8, keys)) return false;
    std::ostringstream s;
    for (std::uint16_t k : keys) s << ' ' << k << '=' << info_.GetInfoValue(k);
    return Say("info", s.str());
  }

  std::vector<std::string> calls;
  std::ostringstream begins;
  // Smaller than most payloads in the tables, so that by default the reader has a remainder to
  // skip.
  std::size_t takeFromPayload = 3;

 private:
  // Joins its arguments into one line and returns true, so a handler that ends in Say lets the
  // session go on. Callers cast bytes to int, because a stream would print a uint8_t as a
  // character.
  template <typename... T>
  bool Say(const T&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    calls.push_back(s.str());
    return true;
  }
  HalvekInfo info_;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes U16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes U32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
Bytes Text(const std::string& s) { return {s.begin(), s.end()}; }
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

// The raw bytes of one message and the line its handler should record.
struct MessageCase {
  const char* name;
  Bytes message;
  std::string call;  // empty: no handler call
};

TEST(ClientReader, EveryMessageTypeReachesItsHandler) {
  // The 16-byte wire form: 32 bits per pixel, depth 24, three maxima of 255, shifts 16, 8 and 0.
  // The 1 after the shifts lies in what standard RFB calls padding and comes out as grey=1.
  const Bytes pixelFormat = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 1, 0, 0};
  // Byte orders are mixed: the key has its low byte first, while the length, here 4 for "TRUE",
  // has its high byte first.
  const Bytes infoRecord = Cat({{5, 0, 0, 0}, U32(4), Text("TRUE")});  // key 5 little-endian
  // Expected values follow from the bytes: encoding 0xFFFFFF21 is signed and reads as -223, key
  // 0xFF0D as 65293, and the file-transfer parameter bytes 2, 0 as 512. Of the 6 bytes "C:\tmp"
  // the handler takes 3 and the reader drops 3. Content type 29 goes to the tool handler and not
  // to file transfer.
  const MessageCase cases[] = {
      {"SetPixelFormat", Cat({{0, 0, 0, 0}, pixelFormat}), "pf bpp=32 rmax=255 gshift=8 grey=1"},
      {"SetEncodings", Cat({{2, 0}, U16(3), U32(16), U32(7), U32(0xFFFFFF21)}), "enc 16 7 -223"},
      {"SetEncodings empty", Cat({{2, 0}, U16(0)}), "enc"},
      {"FramebufferUpdateRequest", Cat({{3, 1}, U16(10), U16(20), U16(300), U16(200)}), "req inc=1 10,20 300x200"},
      {"KeyEvent", Cat({{4, 1, 0, 0}, U32(0xFF0D)}), "key 65293 down"},
      {"PointerEvent", Cat({{5, 9}, U16(640), U16(480)}), "ptr 9 640,480"},
      {"ClientCutText", Cat({{6, 0, 0, 0}, U32(5), Text("hello")}), "cut 'hello'"},
      {"ClientCutText empty", Cat({{6, 0, 0, 0}, U32(0)}), "cut ''"},
      {"FileTransfer", Cat({{7, 1, 2, 0}, U32(0xFFFFFFFF), U32(6), Text("C:\\tmp")}),
       "ft 1 p=512 size=-1 len=6 took 'C:\\'"},
      {"FileTransfer tool request", Cat({{7, 29, 0, 3}, U32(0), U32(4), Text("ping")}), "tool 3 'ping'"},
      {"SetScale", {8, 2, 0, 0}, "scale 2"},
      {"ServerInput", {9, 0x21, 0, 0}, "input 33"},
      {"SetSingleWindow", Cat({{10, 0}, U16(100), U16(50)}), "sw 100,50"},
      {"TextChat text", Cat({{11, 0, 0, 0}, U32(3), Text("hi\n")}), "chat 3 'hi\n'"},
      {"TextChat open", Cat({{11, 0, 0, 0}, U32(0xFFFFFFFF)}), "chat 4294967295 ''"},
      {"TextChat clear", Cat({{11, 0, 0, 0}, U32(0)}), "chat 0 ''"},
      {"TextChat over-long dropped", Cat({{11, 0, 0, 0}, U32(20000), Zeros(20000)}), ""},
      {"SetScaleEx", {15, 3, 0, 0}, "scale 3 ex"},
      {"SessionKind", {140, 0x02, 0, 0}, "kind 2"},
      {"Ignored 142", Cat({{142}, Zeros(14)}), ""},
      {"HalvekInfo", Cat({{144, 0, 0, 0}, U32(std::uint32_t(infoRecord.size())), infoRecord}), "info 5=TRUE"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message is followed by a key event: the reader must stop exactly at its end.
    MemorySource source(Cat({c.message, {4, 0, 0, 0}, U32(1)}));
    RecordingHandler handler(source);
    vncClientReader reader(source, handler);
    // The first read must succeed even for rows without a handler call: ignored and over-long
    // messages are skipped, not treated as errors.
    ASSERT_TRUE(reader.ReadMessage());
    ASSERT_TRUE(reader.ReadMessage());
    std::vector<std::string> expected;
    if (!c.call.empty()) expected.push_back(c.call);
    expected.push_back("key 1 up");
    EXPECT_EQ(handler.calls, expected);
    EXPECT_EQ(source.Left(), 0u);
  }
}

// Of three type 7 messages, content types 24 and 29 come without the mark and 5 has it. The last
// message is a pointer event, whose message type happens to be 5 as well.
TEST(ClientReader, FileTransferMarkByContentType) {
  MemorySource source(Cat({{7, 24, 0, 0}, U32(0), U32(0), {7, 29, 0, 0}, U32(0), U32(0), {7, 5, 0, 0}, U32(0),
                           U32(0), {5, 0, 0, 0, 0, 0}}));
  RecordingHandler handler(source);
  vncClientReader reader(source, handler);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reader.ReadMessage());
  EXPECT_EQ(handler.begins.str(), "7 7 7F 5 ");
}

TEST(ClientReader, UnknownTypeEndsTheSessionWithItsLogLine) {
  socktest::LogCapture log;
  for (std::uint8_t type : {1, 12, 13, 14, 16, 141, 143, 145, 255}) {
    SCOPED_TRACE(int(type));
    // The 32 zero bytes make sure that the failure comes from the type itself and not from a
    // stream that ran out.
    MemorySource source(Cat({{type}, Zeros(32)}));
    RecordingHandler handler(source);
    vncClientReader reader(source, handler);
    EXPECT_FALSE(reader.ReadMessage());
    EXPECT_TRUE(handler.calls.empty());
    char line[32];
    std::snprintf(line, sizeof line, "Unknown rfb type x%02x", type);
    EXPECT_TRUE(log.Contains(line));
  }
}

// A message whose reading must fail, with the log text expected when the reader rejects a value
// itself.
struct HostileCase {
  const char* name;
  Bytes message;
  const char* logLine;  // nullptr: only the short stream ends it
};

// Two ways to fail. Cut text, tool requests and session info over their limits, and update
// requests with no area, are rejected by value with a log line. The rest promise more than the
// stream holds: SetEncodings announces 65535 entries and brings two, and 1000 bytes of cut text
// bring three.
TEST(ClientReader, HostileLengthsEndTheSessionWithoutAllocating) {
  socktest::LogCapture log;
  const HostileCase cases[] = {
      {"cut text 0xFFFFFFFF", Cat({{6, 0, 0, 0}, U32(0xFFFFFFFF), Text("abc")}), "cut text of 4294967295 bytes"},
      {"cut text one over the limit", Cat({{6, 0, 0, 0}, U32(kMaxClientCutTextLength + 1)}), "is over the limit"},
      {"cut text short stream", Cat({{6, 0, 0, 0}, U32(1000), Text("abc")}), nullptr},
      {"SetEncodings 65535 with a short stream", Cat({{2, 0}, U16(65535), U32(0), U32(7)}), nullptr},
      {"tool request over 65536", Cat({{7, 29, 0, 1}, U32(0), U32(65537)}), "tool request of 65537 bytes"},
      {"file-transfer length 0xFFFFFFFF, short stream", Cat({{7, 5, 0, 0}, U32(0), U32(0xFFFFFFFF), Zeros(100)}),
       nullptr},
      {"chat length 0xFFFFFFF0, short stream", Cat({{11, 0, 0, 0}, U32(0xFFFFFFF0), Zeros(10)}), nullptr},
      {"session info 0xFFFFFFFF", Cat({{144, 0, 0, 0}, U32(0xFFFFFFFF)}), "over the limit"},
      {"empty update request", Cat({{3, 0}, U16(0), U16(0), U16(0), U16(10)}), "FATAL! client update region is empty!"},
      {"update request of height 0", Cat({{3, 1}, U16(5), U16(5), U16(10), U16(0)}), "FATAL! client update region"},
      {"truncated fixed part", {5, 0, 0}, nullptr},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.message);
    RecordingHandler handler(source);
    // For the file-transfer row the handler takes 16 of the 100 bytes and succeeds; the failure
    // then comes from the reader, which runs off the end while dropping the rest.
    handler.takeFromPayload = 16;
    vncClientReader reader(source, handler);
    EXPECT_FALSE(reader.ReadMessage());
    if (c.logLine) {
      EXPECT_TRUE(log.Contains(c.logLine));
    }
  }
}

// A handler that asks for too much must not eat into the next message. The pointer event behind
// the four bytes would otherwise be lost.
TEST(ClientReader, PayloadIsBoundedToItsLength) {
  MemorySource source(Cat({{7, 3, 0, 0}, U32(0), U32(4), Text("abcd"), {5, 0, 0, 0, 0, 0}}));
  RecordingHandler handler(source);
  handler.takeFromPayload = 100;  // asks beyond the payload: gets only the 4 bytes
  vncClientReader reader(source, handler);
  ASSERT_TRUE(reader.ReadMessage());
  ASSERT_TRUE(reader.ReadMessage());
  EXPECT_EQ(handler.calls.front(), "ft 3 p=0 size=0 len=4 took 'abcd'");
  EXPECT_EQ(handler.calls.back(), "ptr 0 0,0");
}

// An upload offer carries the high size word after its data; an unchanged block's length is a
// count with no data behind it. Either way the next message is read from its start.
TEST(ClientReader, UploadOfferHighWordAndUnchangedBlocksKeepStep) {
  // The first offer has length 4 but an 8-byte payload, as the high word is counted in. In the
  // second message size 2 marks the length as a count, so 8192 must not be skipped as data. The
  // third repeats the offer with a one-byte name, and the pointer event shows whether all three
  // ended where they should.
  MemorySource source(Cat({{7, 8, 0, 0}, U32(5), U32(4), Text("abcd"), Text("HIGH"),
                           {7, 5, 0, 0}, U32(2), U32(8192),
                           {7, 8, 0, 0}, U32(5), U32(1), Text("x"), Text("high"),
                           {5, 0, 0, 0, 0, 0}}));
  RecordingHandler handler(source);
  handler.takeFromPayload = 100;
  vncClientReader reader(source, handler);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reader.ReadMessage());
  ASSERT_EQ(handler.calls.size(), 4u);
  EXPECT_EQ(handler.calls[0], "ft 8 p=0 size=5 len=4 took 'abcdHIGH'");
  // The length is passed on as sent, but the payload is empty, so the handler gets nothing even
  // though it asks for 100 bytes.
  EXPECT_EQ(handler.calls[1], "ft 5 p=0 size=2 len=8192 took ''");
  EXPECT_EQ(handler.calls[3], "ptr 0 0,0");
  EXPECT_EQ(source.Left(), 0u);
}

TEST(ClientReader, LargePayloadsAreDroppedInPieces) {
  // 3 MiB, or 3145728 bytes, which the reader has to discard by itself because the handler takes
  // nothing.
  const std::uint32_t big = 3u << 20;
  MemorySource source(Cat({{7, 3, 0, 0}, U32(0), U32(big), Zeros(big), {11, 0, 0, 0}, U32(100000), Zeros(100000),
                           {5, 1, 0, 2, 0, 3}}));
  RecordingHandler handler(source);
  handler.takeFromPayload = 0;
  vncClientReader reader(source, handler);
  // File transfer, over-long chat and pointer event: the chat text is dropped but still counts as
  // a successful read.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.ReadMessage());
  EXPECT_EQ(handler.calls.back(), "ptr 1 2,3");
  EXPECT_EQ(source.Left(), 0u);
}

}  // namespace
