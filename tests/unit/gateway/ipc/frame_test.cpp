// Record codec: decoding tables over a stream that hands out bytes in small pieces, the encoder
// against hand-written bytes, variable lists and payload splitting.
#include "gateway/internal/ipc/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "gateway/internal/wire/socket_stream.h"

namespace {

// Bytes held in memory, given out at most `chunk` at a time, then a clean end.
class MemoryStream : public wire::Stream {
public:
  MemoryStream(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  wire::IoResult Read(std::span<std::uint8_t> buf) override {
    // Checked before the end of the data, so an empty read succeeds even when nothing is left.
    if (buf.empty()) return {};
    if (pos_ == data_.size()) return {0, wire::Error::Eof()};
    // The smallest of the three limits wins: with pieces of 3, an 8-byte header arrives as 3, 3
    // and 2 bytes, so a reader that trusts a single Read would fail.
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  wire::IoResult Write(std::span<const std::uint8_t> data) override {
    // Written bytes go to the end of the same string that Read takes from, so a test can read back
    // what it wrote.
    data_.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++writes_;
    return {data.size(), {}};
  }
  wire::Error Close() override { return {}; }
  std::size_t Consumed() const { return pos_; }
  const std::string& Data() const { return data_; }
  int Writes() const { return writes_; }

private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  int writes_ = 0;
};

// Header bytes written out by hand, so the decoder is not checked against the encoder.
std::string Header(std::uint32_t code, std::uint32_t length) {
  // Both numbers go out lowest byte first: 0xFFFFF82F becomes 2F F8 FF FF.
  std::string h;
  for (std::uint32_t v : {code, length}) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return h;
}

struct ReadCase {
  const char* name;
  std::string input;
  wire::ErrorKind kind;       // None: a record is expected
  // The header's 32 bits read as a signed number: 0xFFFFF830 is 2000 below 2^32, hence -2000.
  std::int32_t code;
  std::size_t payloadSize;
  // An upper limit for all cases. A record cut short counts what there was: 8 header bytes and 4
  // of the 10 announced payload bytes make 12.
  std::size_t consumed;       // bytes the reader may have taken
};

TEST(IpcFrameTest, ReadTable) {
  const std::string maxPayload(65536, 'x');
  const ReadCase cases[] = {
      {"empty record", Header(0xFFFFF830u, 0), wire::ErrorKind::None, -2000, 0, 8},
      {"variable", Header(0xFFFFF82Fu, 4) + "a:bc", wire::ErrorKind::None, -2001, 4, 12},
      {"unknown code", Header(7, 2) + "hi", wire::ErrorKind::None, 7, 2, 10},
      {"65536 bytes", Header(0xFFFFF82Fu, 65536) + maxPayload, wire::ErrorKind::None, -2001, 65536, 65544},
      {"65537 bytes", Header(0xFFFFF82Fu, 65537) + maxPayload + "y", wire::ErrorKind::Other, 0, 0, 8},
      {"negative length", Header(0xFFFFF82Fu, 0xFFFFFFFFu) + "abc", wire::ErrorKind::Other, 0, 0, 8},
      {"length 2^31", Header(0xFFFFF82Fu, 0x80000000u), wire::ErrorKind::Other, 0, 0, 8},
      {"nothing", "", wire::ErrorKind::Eof, 0, 0, 0},
      {"end inside header", Header(0xFFFFF82Fu, 4).substr(0, 5), wire::ErrorKind::UnexpectedEof, 0, 0, 5},
      {"end inside payload", Header(0xFFFFF82Fu, 10) + "abcd", wire::ErrorKind::UnexpectedEof, 0, 0, 12},
  };
  for (const ReadCase& c : cases) {
    // Pieces of 1 and 3 bytes split header and payload at many places; 1 << 20 exceeds every
    // input, so there only the reader's own buffer limits a read.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
      MemoryStream in(c.input, chunk);
      wire::Result<ipc::IpcFrame> r = ipc::Read(in);
      if (c.kind == wire::ErrorKind::None) {
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->code, c.code);
        // The payload is whatever follows the 8 header bytes of the input.
        EXPECT_EQ(r->payload, c.input.substr(8));
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Kind(), c.kind);
        if (c.kind == wire::ErrorKind::Other) {
          EXPECT_EQ(r.error().Message(), "longitud de parámetro inválida");
        }
      }
      EXPECT_LE(in.Consumed(), c.consumed);
      if (c.kind == wire::ErrorKind::Other) {
        // A bad length must be refused from the header alone, before any payload is read or waited
        // for.
        EXPECT_EQ(in.Consumed(), 8u);  // the payload is left unread
      }
    }
  }
}

TEST(IpcFrameTest, EncodeMatchesHandWrittenBytes) {
  auto hello = ipc::Encode(ipc::IpcHello, std::string(ipc::kHelloPrefix) + "2.43b");
  ASSERT_TRUE(hello.ok());
  // The explicit length 8 is needed because the header holds zero bytes, which would end a plain C
  // string. 0x15 is 21, the length of the text after it.
  EXPECT_EQ(*hello, std::string("\x2B\xF8\xFF\xFF\x15\x00\x00\x00", 8) + "Halvek/1 Orvane 2.43b");
  auto close = ipc::Encode(ipc::IpcClose, ipc::kCloseTag);
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(*close, std::string("\x2D\xF8\xFF\xFF\x0E\x00\x00\x00", 8) + "HK_GATE_CLOSED");

  auto max = ipc::Encode(ipc::IpcConnect, std::string(65536, 'z'));
  ASSERT_TRUE(max.ok());
  // 65536 payload bytes, the largest size allowed, plus the 8-byte header.
  EXPECT_EQ(max->size(), 65544u);
  auto over = ipc::Encode(ipc::IpcConnect, std::string(65537, 'z'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "longitud de parámetro inválida");
}

TEST(IpcFrameTest, VarListIsRecordsThenAnEmptyOneInOneWrite) {
  auto list = ipc::Vars({{"TunnelPort", "40123"}, {"TunnelToken", "0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(list.ok());
  // Starts empty and gives back one byte per read, so the list written below is also decoded from
  // the smallest pieces.
  MemoryStream out("", 1);
  ASSERT_FALSE(out.WriteText(*list).err);
  EXPECT_EQ(out.Writes(), 1);

  // The last, empty payload is the record that ends the list; after it the stream must be at its
  // end.
  const char* expected[] = {"TunnelPort:40123", "TunnelToken:0123456789abcdef0123456789abcdef", ""};
  for (const char* payload : expected) {
    auto r = ipc::Read(out);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->code, ipc::IpcVar);
    EXPECT_EQ(r->payload, payload);
  }
  EXPECT_TRUE(ipc::Read(out).error().Is(wire::ErrorKind::Eof));

  auto empty = ipc::Vars({});
  ASSERT_TRUE(empty.ok());
  // A list without variables is still its closing record: 8 header bytes with length 0.
  EXPECT_EQ(*empty, Header(0xFFFFF82Fu, 0));
  EXPECT_FALSE(ipc::Vars({{std::string(65530, 'n'), "123456"}}).ok());  // 65537 bytes with the colon
  // 65530 + 1 + 5 = 65536 bytes, exactly at the limit, so one character less than above is
  // accepted.
  EXPECT_TRUE(ipc::Vars({{std::string(65530, 'n'), "12345"}}).ok());
}

TEST(IpcFrameTest, SplitVarAtFirstColon) {
  // Only the first colon separates, so later ones stay in the value: "a::b" gives "a" and ":b".
  // Without a colon the whole payload is the name and the value is empty.
  struct Case {
    const char* payload;
    const char* name;
    const char* value;
  } cases[] = {
      {"VNCConnectPort:5900", "VNCConnectPort", "5900"},
      {"HalvekNote:123\tsee 10:30", "HalvekNote", "123\tsee 10:30"},
      {"a::b", "a", ":b"},
      {"HostMode", "HostMode", ""},
      {":value", "", "value"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const ipc::Var v = ipc::SplitVar(c.payload);
    EXPECT_EQ(v.name, c.name) << c.payload;
    EXPECT_EQ(v.value, c.value) << c.payload;
  }
}

// Several records in one write on a real socket, read back one after the other.
TEST(IpcFrameTest, SeveralRecordsInOneWriteOverASocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto reader = wire::SocketStream::Adopt(sv[0]);
  ASSERT_TRUE(reader.ok());
  auto writer = wire::SocketStream::Adopt(sv[1]);
  ASSERT_TRUE(writer.ok());

  // The spaces around 5900 are part of the value and must survive: 14 name bytes, the colon and 6
  // value bytes make the 21 expected below.
  std::string bytes = *ipc::Encode(ipc::IpcHello, "Halvek/1 Orvane 2.43b") + *ipc::Encode(ipc::IpcGetSettings, "") +
                      *ipc::Vars({{"VNCConnectPort", " 5900 "}}) + *ipc::Encode(ipc::IpcConnect, std::string(60000, '9'));
  // Sends from its own thread, because about 60 kB may not fit into the socket's buffer and the
  // write would then wait for the reads below. The half-close after it gives the final read its
  // clean end.
  std::thread send([&] {
    EXPECT_FALSE((*writer)->WriteText(bytes).err);
    (*writer)->CloseWrite();
  });
  const std::pair<std::int32_t, std::size_t> expected[] = {
      {ipc::IpcHello, 21}, {ipc::IpcGetSettings, 0}, {ipc::IpcVar, 21}, {ipc::IpcVar, 0}, {ipc::IpcConnect, 60000}};
  // Records arrive back to back, so each Read must take exactly its own bytes; one too many would
  // spoil the next header.
  for (const auto& [code, size] : expected) {
    auto r = ipc::Read(**reader);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->code, code);
    EXPECT_EQ(r->payload.size(), size);
  }
  EXPECT_TRUE(ipc::Read(**reader).error().Is(wire::ErrorKind::Eof));
  send.join();
}

}  // namespace
