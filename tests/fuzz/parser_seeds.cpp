// Seeds of the parser targets and the viewer's hostile-server seeds: real messages made by the
// project's own encoders (session-info records, control lines, pipe records, sealed records) and
// the crafted hostile cases of the unit tables, each as one file.
#include "tests/fuzz/parser_seeds.h"

#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "gateway/internal/e2e/protocol.h"
#include "gateway/internal/ipc/frame.h"
#include "gateway/internal/wire/msg.h"
#include "morvex/HalvekInfo.h"
#include "morvex/vncClientReader.h"
#include "tests/fuzz/GatewayFuzzTargets.h"
#include "tests/fuzz/ViewerFuzzHarness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, as RFB sends its numbers; bits above the low 16 are dropped. 5500 (0x157C) gives
// 0x15, 0x7C.
Bytes U16(unsigned v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes U32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }
// Adds neither a length nor a closing NUL, so a caller writes the length itself, as in U32(5),
// Text("hello").
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A braced part is a list of byte values: {7} is one byte of value 7, not seven zeros. Runs of
// equal bytes need parentheses, as in Bytes(15, 0).
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes the bytes as they are, so any leading byte or preamble a target expects must already be
// in them. Binary mode keeps line ends unchanged on Windows.
void Write(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// Keeps what a session-info object sends.
class Capture : public HalvekInfo::Transport {
 public:
  // Appends, so a message sent in several writes still ends up whole; true tells the sender that
  // the write succeeded.
  bool WriteBytes(const void* d, std::size_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(d);
    bytes.insert(bytes.end(), p, p + n);
    return true;
  }
  // There is no peer to read from, so each read fails; only sending works with this transport.
  bool ReadBytes(void*, std::size_t) override { return false; }
  Bytes bytes;
};

// One session-info message of records made by HalvekInfo itself.
Bytes InfoMessage(const std::vector<std::pair<std::uint16_t, std::string>>& records) {
  // Declared before `info`, which writes into it, so that it is destroyed after it.
  Capture c;
  HalvekInfo info(HalvekInfo::kServerSide, c);
  info.SetEnabled(true);
  for (const auto& [key, text] : records) info.AppendRecordString(key, text);
  // Must come before c.bytes is read, so that records still gathered in `info` are part of the
  // result.
  info.Flush();
  return c.bytes;
}
Bytes Request(std::uint16_t key) {  // a record asking for a value: key + 0x8000, no data
  // The key is little-endian while both lengths are big-endian. The message length 8 covers just
  // the record's head: two key bytes, two zero bytes and a 4-byte value length of 0. Key 2 becomes
  // 0x8002 and is sent as 0x02, 0x80.
  return Cat({{144, 0, 0, 0}, U32(8), {std::uint8_t(key), std::uint8_t((key + kInfoRequestBase) >> 8), 0, 0}, U32(0)});
}

void ClientReaderSeeds(const std::filesystem::path& dir) {
  // SetPixelFormat: type 0 and three padding bytes, then the 16-byte format (32 bits, depth 24,
  // little-endian, true colour, maxima 255, shifts 16, 8, 0), 20 bytes in all.
  const Bytes pixelFormat = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  // The messages follow each other without separators, so one wrong length would shift the reading
  // of all later ones. In type 7 the second number is the data length: 6 for "abcdef", while the 3
  // before it is a separate size field. The type 11 messages with 0xFFFFFFFF and 0xFFFFFFFE carry
  // no text; the next message follows at once.
  const Bytes every = Cat({
      pixelFormat,
      {2, 0}, U16(4), U32(16), U32(5), U32(0xFFFFFF21), U32(0xFFFFFF11),
      {3, 1}, U16(0), U16(0), U16(64), U16(48),
      {4, 1, 0, 0}, U32(0x61),
      {5, 1}, U16(10), U16(20),
      {6, 0, 0, 0}, U32(5), Text("hello"),
      {8, 2, 0, 0}, {15, 1, 0, 0}, {9, 1, 0, 0}, {10, 0}, U16(3), U16(4),
      {11, 0, 0, 0}, U32(0xFFFFFFFF), {11, 0, 0, 0}, U32(3), Text("hi!"), {11, 0, 0, 0}, U32(0xFFFFFFFE),
      {7, 1, 0, 0}, U32(0), U32(4), Text("C:\\a"),
      {7, 5, 0, 0}, U32(3), U32(6), Text("abcdef"),
      {7, 24, 0, 0}, U32(0), U32(0),
      {7, 29, 0, 2}, U32(0), U32(3), Text("cmd"),
      {142, 0, 0, 0},
      InfoMessage({{kInfoKeyUserName, "ana"}, {kInfoKeyPointer, "10,20"}}),
      Request(kInfoKeyVersion),
      Request(kInfoKeyAll),
      {140, 0x81, 0, 0},
  });
  Write(dir, "every-message", every);
  // The hostile lengths of the reader's and the client thread's tables.
  const std::pair<const char*, Bytes> hostile[] = {
      {"cut-text-4g", Cat({{6, 0, 0, 0}, U32(0xFFFFFFFF), Text("abc")})},
      {"cut-text-over-limit", Cat({{6, 0, 0, 0}, U32(kMaxClientCutTextLength + 1)})},
      {"cut-text-short", Cat({{6, 0, 0, 0}, U32(1000), Text("abc")})},
      {"encodings-65535-short", Cat({{2, 0}, U16(65535), U32(0), U32(7)})},
      {"tool-request-over-limit", Cat({{7, 29, 0, 1}, U32(0), U32(kMaxToolRequestLength + 1)})},
      {"file-transfer-4g-short", Cat({{7, 5, 0, 0}, U32(0), U32(0xFFFFFFFF), Bytes(100, 0)})},
      {"chat-huge-short", Cat({{11, 0, 0, 0}, U32(0xFFFFFFF0), Bytes(10, 0)})},
      {"chat-over-limit-dropped", Cat({{11, 0, 0, 0}, U32(kMaxChatTextLength + 1), Bytes(kMaxChatTextLength + 1, 'x'),
                                       {5, 0, 0, 1, 0, 1}})},
      {"session-info-4g", Cat({{144, 0, 0, 0}, U32(0xFFFFFFFF)})},
      {"update-request-empty", Cat({{3, 0}, U16(0), U16(0), U16(0), U16(10)})},
      {"update-request-height-0", Cat({{3, 1}, U16(5), U16(5), U16(10), U16(0)})},
      {"truncated-fixed-part", {5, 0, 0}},
      {"unknown-type", {250}},
  };
  // The over-limit cases claim the limit plus 1, the smallest length that breaks it.
  // chat-over-limit-dropped is the one whose claimed bytes are all present: the pointer message
  // after them is met at its start only if the reader consumes exactly that many.
  for (const auto& [name, bytes] : hostile) Write(dir, std::string("hostile-") + name, bytes);
}

void SessionInfoSeeds(const std::filesystem::path& dir) {
  // Byte 0: side bit and head length; 0x0E gives the server side and the whole 8-byte head.
  const Bytes values = InfoMessage({{kInfoKeyVersion, "2.43b"},
                                    {kInfoKeyId, "123456789"},
                                    {kInfoKeyState, kInfoStateLocked},
                                    {kInfoKeyPointer, "100,200"},
                                    {kInfoKeyEncoding, "16,0"}});
  Write(dir, "values-server", Cat({{0x0E}, values}));
  // The same message as above; only byte 0 differs, changing both the side and the head length.
  Write(dir, "values-viewer-head-1", Cat({{0x01}, values}));
  Write(dir, "requests", Cat({{0x0E}, Request(kInfoKeyId), Request(kInfoKeyAll), Request(kInfoKeyUserName)}));
  const std::pair<const char*, Bytes> hostile[] = {
      {"over-message-limit", Cat({{144, 0, 0, 0}, U32(0x7FFFFFFF)})},
      {"over-record-limit", {144, 0, 0, 0, 0, 0, 0x10, 0x09, 2, 0, 0, 0, 0, 0, 0x10, 0x01}},
      {"record-cut-short", {144, 0, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0}},
      {"record-past-message", Cat({{144, 0, 0, 0}, U32(10), {2, 0, 0, 0}, U32(4), Text("abcd")})},
      {"not-a-session-info-message", {145, 0, 0, 0, 0, 0, 0, 0}},
      {"nul-inside-value", Cat({{144, 0, 0, 0}, U32(13), {4, 0, 0, 0}, U32(5), {'a', 0, 'b', 'c', 'd'}})},
  };
  // Most cases break one rule. In over-record-limit the message length 0x1009 is 8 + 0x1001, so
  // the record fits its message exactly and only its own length is too large. record-past-message
  // has room for 10 - 8 = 2 value bytes but claims 4. nul-inside-value has matching lengths (13 =
  // 8 + 5) and differs only by the zero byte in the value.
  for (const auto& [name, bytes] : hostile) Write(dir, std::string("hostile-") + name, Cat({{0x0E}, bytes}));
}

void WireLineSeeds(const std::filesystem::path& dir) {
  std::string lines;
  // Each message becomes one line ended by a newline. A fresh Msg is used for each kind, so that
  // no field set for one shows up in the next.
  auto add = [&](const wire::Msg& m) { lines += wire::EncodeMsg(m) + "\n"; };
  wire::Msg hello;
  hello.T = std::string(wire::kind::Hello);
  hello.Proto = wire::kProtoVersion;
  hello.Key = "AAAAC3NzaC1lZDI1NTE5AAAAIA==";
  hello.Ver = std::string(wire::kGatewayVersion);
  hello.ID = "123456789";
  add(hello);
  wire::Msg cands;
  cands.T = std::string(wire::kind::Cands);
  cands.SID = "s1";
  cands.Cands = {"127.0.0.1:5500", "[::1]:5500"};
  cands.P2P = 1;
  cands.Dur = 1500;
  add(cands);
  wire::Msg upd;
  upd.T = std::string(wire::kind::Update);
  upd.Upd = "0.4.1";
  upd.Size = 123456;
  upd.Sha = std::string(64, 'a');
  upd.Sig = "c2ln";
  add(upd);
  wire::Msg wake;
  wake.T = std::string(wire::kind::Wake);
  wake.Wol = 1;
  wake.MACs = {"00:11:22:33:44:55"};
  add(wake);
  wire::Msg bye;
  bye.T = std::string(wire::kind::Bye);
  bye.Error = std::string(wire::kByeReplaced);
  add(bye);
  Write(dir, "messages", Cat({{7}, Text(lines)}));
  // The same lines as in "messages" with another leading byte, which is not part of the text, so
  // that the two seeds differ only in how the text is fed to the reader.
  Write(dir, "messages-byte-reads", Cat({{0}, Text(lines)}));
  const std::pair<const char*, std::string> hostile[] = {
      {"line-too-long", "{\"t\":\"note\",\"note\":\"" + std::string(5000, 'x') + "\"}\n"},
      {"not-json", "{\"t\":\n[1,2\n\"\\ud800\"\n{\"t\":\"ping\"}\n"},
      {"wrong-types", "{\"t\":5}\n{\"t\":\"ping\",\"proto\":\"1\"}\n{\"t\":\"cands\",\"cands\":[1]}\n"},
      {"partial-last-line", "{\"t\":\"ping\"}\n{\"t\":\"avail\",\"on\":tr"},
  };
  // not-json ends with a well-formed ping after its broken lines, and wrong-types holds valid JSON
  // whose values have the wrong type, such as a number for "t". partial-last-line stops inside a
  // message with no newline, after one complete line.
  for (const auto& [name, text] : hostile) Write(dir, std::string("hostile-") + name, Cat({{31}, Text(text)}));
}

void IpcSeeds(const std::filesystem::path& dir) {
  // The results of Encode and Vars are dereferenced directly, so the payloads given here must be
  // ones they accept.
  std::string records = *ipc::Encode(ipc::IpcHello, std::string(ipc::kHelloPrefix) + "2.43b");
  records += *ipc::Encode(ipc::IpcGetSettings, "");
  records += *ipc::Vars({{"ID", "123456789"}, {"Gateway", "on"}, {"Empty", ""}});
  records += *ipc::Encode(ipc::IpcConnect, "987654321");
  records += *ipc::Encode(ipc::IpcClose, ipc::kCloseTag);
  Write(dir, "conversation", Cat({{15}, Text(records)}));
  Write(dir, "conversation-byte-reads", Cat({{0}, Text(records)}));
  // Two little-endian 32-bit words, the kind and the payload length: 01 00 01 00 is 0x00010001, or
  // 65536 + 1. No payload follows, so only the header can show that the length is too large.
  const Bytes overLimit = {0xD1, 0xF8, 0xFF, 0xFF, 0x01, 0x00, 0x01, 0x00};  // IpcVar, 65537 bytes
  Write(dir, "hostile-length-over-limit", Cat({{255}, overLimit}));
  // The header claims 10 payload bytes and only 3 follow.
  Write(dir, "hostile-cut-inside-payload", Cat({{255}, {0xD1, 0xF8, 0xFF, 0xFF, 10, 0, 0, 0}, Text("abc")}));
  // Only 3 of the 8 header bytes are there, so not even the kind is complete.
  Write(dir, "hostile-cut-inside-header", Cat({{255}, {0xD1, 0xF8, 0xFF}}));
}

void E2eSeeds(const std::filesystem::path& dir) {
  using fuzz::E2ePiece;
  // The largest plaintext one record may carry; together with the last seed below, which has one
  // byte more, it covers both sides of the limit.
  const Bytes big(e2e::kMaxPlaintext, 0x42);
  Write(dir, "records-and-end", fuzz::MakeE2eInput(63, {{0, Text("RFB 003.008\n")}, {0, Text("more bytes")}, {0, {}}}));
  Write(dir, "full-record", fuzz::MakeE2eInput(255, {{0, big}, {0, Text("x")}}));
  // The altered record stands between two ordinary ones, so the input has a good record before the
  // failure and more data after it.
  Write(dir, "tampered", fuzz::MakeE2eInput(3, {{0, Text("first")}, {2, Text("second")}, {0, Text("third")}}));
  Write(dir, "sequence-skipped", fuzz::MakeE2eInput(3, {{0, Text("first")}, {4, Text("second")}}));
  Write(dir, "hostile-record-too-large", fuzz::MakeE2eInput(255, {{1, U32(e2e::kMaxRecordLength + 1)}}));
  // A record has to hold at least its tag, so a length one below kTagSize can't be valid even for
  // an empty plaintext.
  Write(dir, "hostile-record-too-small", fuzz::MakeE2eInput(255, {{1, Cat({U32(e2e::kTagSize - 1), Bytes(15, 0)})}}));
  // Claims 100 bytes and gives 20, so the input ends inside the record.
  Write(dir, "hostile-cut-inside-record", fuzz::MakeE2eInput(255, {{1, Cat({U32(100), Bytes(20, 0)})}}));
  Write(dir, "hostile-plaintext-over-limit", fuzz::MakeE2eInput(255, {{0, Bytes(e2e::kMaxPlaintext + 1, 1)}}));
}

// Whole viewer sessions (the harness's preamble, then server messages): the hostile server
// messages of the viewer loop's table.
void ViewerHostileSeeds(const std::filesystem::path& dir) {
  fuzz::ViewerSession session;
  session.format = fuzz::FormatFor(0);
  session.width = 24;
  session.height = 16;
  // Builds the 12-byte rectangle header. Negative encodings are sent in two's complement: -239
  // becomes 0xFFFFFF11.
  auto rect = [](int x, int y, int w, int h, std::int32_t encoding) {
    return Cat({U16(unsigned(x)), U16(unsigned(y)), U16(unsigned(w)), U16(unsigned(h)), U32(std::uint32_t(encoding))});
  };
  const std::pair<const char*, Bytes> hostile[] = {
      {"clipboard-4g", {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0}},
      {"clipboard-over-limit", {3, 0, 0, 0, 0x01, 0x00, 0x00, 0x01}},
      {"rich-cursor-65535", Cat({{0, 0, 0, 1}, rect(0, 0, 0xFFFF, 0xFFFF, -239)})},
      {"x-cursor-4096", Cat({{0, 0, 0, 1}, rect(0, 0, 4096, 4096, -240)})},
      {"session-values-over-limit", {144, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"session-value-over-record-limit", {144, 0, 0, 0, 0, 0, 0x10, 0x09, 2, 0, 0, 0, 0, 0, 0x10, 0x01}},
      {"session-record-cut-short", {144, 0, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0}},
      {"unknown-message-type", {250}},
  };
  // The cursor cases consist of a rectangle header with no pixels after it, so the sizes alone are
  // under test. At 4 bytes a pixel, 65535 x 65535 needs 17,179,344,900 bytes, which does not fit
  // in 32 bits.
  for (const auto& [name, bytes] : hostile) Write(dir, std::string("hostile-") + name, fuzz::MakeFuzzInput(session, bytes));
}

// A ZlibHex tile whose deflated subrectangle part is near the largest a tile can carry: a fuzzer's
// few bit flips in its back-reference make it inflate to more.
void ZlibHexLargeTileSeed(const std::filesystem::path& dir) {
  // Sent as a single byte, so it can't exceed 255. The size is 4 background bytes + 1 count byte +
  // 216 x 6, where a record is 4 colour bytes, a position byte and a size byte.
  constexpr unsigned kCount = 216;  // background, count and 216 coloured records: 1301 bytes
  Bytes body = {0x10, 0x20, 0x30, 0x00, std::uint8_t(kCount)};
  // All records are identical, so deflate can express nearly all of them as back-references to the
  // first.
  for (unsigned i = 0; i < kCount; ++i) body.insert(body.end(), {0x40, 0x80, 0xC0, 0x00, 0x00, 0x00});
  // compress2 takes the buffer's capacity in this variable and leaves the packed size in it.
  // compressBound gives the worst case, so the output always fits.
  uLongf packedSize = compressBound(uLong(body.size()));
  Bytes packed(packedSize);
  compress2(packed.data(), &packedSize, body.data(), uLong(body.size()), 9);
  // Cuts off the unused room; the length field in the update is taken from packed.size(), so it
  // must be exact.
  packed.resize(packedSize);
  const std::uint8_t flags = 0x40 | 0x02 | 0x08 | 0x10;  // deflated subrectangles, background, coloured
  // Encoding 8 is ZlibHex. The 16 x 16 rectangle is exactly one tile, hence one flags byte,
  // followed by the packed length in 16 bits and the packed data. It lies inside the 32 x 24
  // screen set below.
  const Bytes update = Cat({{0, 0, 0, 1}, U16(0), U16(0), U16(16), U16(16), U32(8), {flags}, U16(unsigned(packed.size())), packed});
  fuzz::ViewerSession session;
  session.format = fuzz::FormatFor(0);
  session.width = 32;
  session.height = 24;
  Write(dir, "zlibhex-large-tile-0", fuzz::MakeFuzzInput(session, update));
}

}  // namespace

// The first five folders hold inputs in their own targets' forms. The last two are shared with the
// encoder seeds of make_corpus.cpp and take whole viewer inputs, which is why those two functions
// go through MakeFuzzInput.
void WriteParserSeeds(const std::filesystem::path& out) {
  ClientReaderSeeds(out / "client_reader");
  SessionInfoSeeds(out / "session_info");
  WireLineSeeds(out / "wire_lines");
  IpcSeeds(out / "ipc_frames");
  E2eSeeds(out / "e2e_records");
  ViewerHostileSeeds(out / "basic");
  ZlibHexLargeTileSeed(out / "zlib_family");
}
