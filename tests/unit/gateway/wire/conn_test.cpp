// Line connection: the 4096-byte limit, errors passed through, bytes behind the last line kept,
// concurrent senders never interleaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "gateway/internal/wire/conn.h"
#include "tests/unit/gateway/wire/socket_pair.h"

namespace wire {
namespace {

using namespace std::chrono_literals;
using wiretest::MakeStreamPair;

// Serves a fixed text in reads of at most `chunk` bytes, then its end.
class DripStream : public Stream {
public:
  DripStream(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  IoResult Read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return {0, Error::Eof()};
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  IoResult Write(std::span<const std::uint8_t> d) override { return {d.size(), {}}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }

private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A ping line of exactly `total` bytes, line feed included.
std::string LineOfSize(std::size_t total) {
  const std::string head = R"({"t":"ping","note":")";
  const std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(Conn, LineLimitIsExactly4096BytesWithTheLineFeed) {
  for (std::size_t chunk : {1u, 7u, 4095u, 4096u, 32768u}) {
    for (std::size_t size : {4095u, 4096u, 4097u, 9000u}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " size " + std::to_string(size));
      Conn c(std::make_unique<DripStream>(LineOfSize(size) + "{\"t\":\"next\"}\n", chunk));
      Result<Msg> m = c.Recv(0ms);
      if (size <= kMaxLine) {
        ASSERT_TRUE(m.ok()) << m.error().Message();
        EXPECT_EQ(m->Note.size(), size - 23);
        Result<Msg> next = c.Recv(0ms);
        ASSERT_TRUE(next.ok()) << next.error().Message();
        EXPECT_EQ(next->T, "next");
      } else {
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().Message(), "mensaje demasiado largo");
      }
    }
  }
  // 4096 bytes without a line feed are already too long.
  Conn c(std::make_unique<DripStream>(std::string(4096, ' '), 4096));
  Result<Msg> m = c.Recv(0ms);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "mensaje demasiado largo");
}

TEST(Conn, SendWritesOneLineAndReadErrorsPassUnchanged) {
  auto [stream, peer] = MakeStreamPair();
  ASSERT_TRUE(stream);
  Conn c(std::move(stream));
  Msg ping;
  ping.T = "ping";
  ASSERT_FALSE(c.Send(ping));
  char buf[64] = {};
  ASSERT_EQ(::recv(peer.fd, buf, sizeof buf, 0), 13);
  EXPECT_STREQ(buf, "{\"t\":\"ping\"}\n");

  // Invalid JSON is wrapped; the next line still reads.
  ASSERT_TRUE(peer.WriteAll("{\"t\":5}\n{\"t\":\"ok\"}\n"));
  Result<Msg> bad = c.Recv(5s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("mensaje inválido: ", 0), 0u) << bad.error().Message();
  Result<Msg> ok = c.Recv(5s);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->T, "ok");

  // A time limit gives the stream's time-out, and the deadline is gone afterwards.
  Result<Msg> late = c.Recv(50ms);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrorKind::Timeout)) << late.error().Message();
  auto& writerPeer = peer;  // clang 14 captures no structured binding
  std::jthread writer([&writerPeer] {
    std::this_thread::sleep_for(100ms);
    writerPeer.WriteAll("{\"t\":\"welcome\",\"id\":\"7\"}\n");
  });
  Result<Msg> w = c.Recv(0ms);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->ID, "7");
  writer.join();

  // The end of stream inside a line is returned as it is; the partial line is dropped.
  ASSERT_TRUE(peer.WriteAll("{\"t\":\"pi"));
  peer.ShutdownWrite();
  Result<Msg> end = c.Recv(5s);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrorKind::Eof));
  EXPECT_EQ(end.error().Message(), "EOF");
}

TEST(Conn, BytesBehindTheLastLineAreReadThroughTheBuffer) {
  auto [stream, peer] = MakeStreamPair();
  ASSERT_TRUE(stream);
  Conn c(std::move(stream));
  std::string raw(100000, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 31 + 7);
  // One write: the line and the start of the raw stream arrive together.
  auto& writerPeer = peer;  // clang 14 captures no structured binding
  std::jthread writer([&] {
    writerPeer.WriteAll("{\"t\":\"ok\",\"sid\":\"s\"}\n" + raw);
    writerPeer.ShutdownWrite();
  });
  Result<Msg> m = c.Recv(5s);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->SID, "s");
  std::string got;
  std::vector<std::uint8_t> buf(40000);  // larger than the line buffer: also the bypass path
  for (int i = 0; i < 1000; ++i) {
    const std::size_t want = i % 2 ? 10 : buf.size();
    IoResult r = c.Read({buf.data(), want});
    if (r.err) {
      EXPECT_TRUE(r.err.Is(ErrorKind::Eof)) << r.err.Message();
      break;
    }
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  EXPECT_EQ(got, raw);
}

TEST(Conn, ConcurrentSendersNeverInterleave) {
  auto [stream, peer] = MakeStreamPair();
  ASSERT_TRUE(stream);
  Conn c(std::move(stream));
  constexpr int kSenders = 6, kEach = 150;
  std::string received;
  auto& readerPeer = peer;  // clang 14 captures no structured binding
  std::jthread reader([&] { received = readerPeer.ReadToEnd(); });
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&c, s] {
        for (int i = 0; i < kEach; ++i) {
          Msg m;
          m.T = "note";
          m.From = std::to_string(s);
          m.Dur = i;
          m.Note = std::string(static_cast<std::size_t>(500 + 700 * ((s + i) % 5)), static_cast<char>('a' + s));
          ASSERT_FALSE(c.Send(m));
        }
      });
    }
  }
  c.Close();
  reader.join();
  std::map<std::string, int> next;
  std::size_t start = 0, lines = 0;
  while (start < received.size()) {
    const std::size_t nl = received.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    Result<Msg> m = DecodeMsg(std::string_view(received).substr(start, nl - start));
    ASSERT_TRUE(m.ok()) << m.error().Message();
    const char fill = static_cast<char>('a' + std::stoi(m->From));
    EXPECT_EQ(std::count(m->Note.begin(), m->Note.end(), fill), static_cast<std::ptrdiff_t>(m->Note.size()));
    EXPECT_EQ(m->Dur, next[m->From]++);  // each sender's lines in its own order
    start = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kSenders * kEach));
}

}  // namespace
}  // namespace wire
