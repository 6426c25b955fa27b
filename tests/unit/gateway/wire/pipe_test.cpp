// Byte pump over socket pairs: both directions counted, the last bytes of a half-closed
// session delivered, a silent peer ended by the drain time-out, an error ending both at once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gateway/internal/wire/pipe.h"
#include "tests/unit/gateway/wire/socket_pair.h"

namespace wire {
namespace {

using namespace std::chrono_literals;
using wiretest::MakeStreamPair;
using wiretest::StreamPair;

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

// Runs the pump in its own task; the test bounds how long it waits for it.
struct Pump {
  StreamPair a = MakeStreamPair();  // a.peer is the far end of stream A
  StreamPair b = MakeStreamPair();
  std::atomic<std::int64_t> counter{0};
  std::future<void> done;

  void Start(std::chrono::milliseconds drain) {
    ASSERT_TRUE(a.stream && b.stream);
    done = std::async(std::launch::async, [this, drain] { PipeCounted(*a.stream, *b.stream, &counter, drain); });
  }
  bool Ended(std::chrono::seconds limit = 60s) { return done.wait_for(limit) == std::future_status::ready; }
};

TEST(Pipe, CopiesAndCountsBothDirectionsUntilBothEnd) {
  Pump p;
  p.Start(60s);  // long: the pump must end because both directions ended, not by the drain
  const std::string toB = Pattern(300000, 1), toA = Pattern(170000, 2);
  std::string atB, atA;
  std::jthread aSide([&] {
    ASSERT_TRUE(p.a.peer.WriteAll(toB));
    p.a.peer.ShutdownWrite();
    atA = p.a.peer.ReadToEnd();
  });
  std::jthread bSide([&] {
    ASSERT_TRUE(p.b.peer.WriteAll(toA));
    atB = p.b.peer.ReadToEnd();
    p.b.peer.ShutdownWrite();
  });
  aSide.join();
  bSide.join();
  ASSERT_TRUE(p.Ended());
  EXPECT_EQ(atB, toB);
  EXPECT_EQ(atA, toA);
  EXPECT_EQ(p.counter.load(), static_cast<std::int64_t>(toB.size() + toA.size()));
}

TEST(Pipe, FinalMessageAfterAHalfCloseStillArrives) {
  // A request, its end, and only then the answer and its end record: the answer must not be
  // cut off by the first direction's end.
  Pump p;
  p.Start(60s);
  const std::string request = "fin de la petición";
  const std::string answer = Pattern(1 << 20, 3) + "END-RECORD";
  std::string atB, atA;
  std::jthread bSide([&] {
    atB = p.b.peer.ReadToEnd();  // returns at the half-close the pump passes on
    ASSERT_TRUE(p.b.peer.WriteAll(answer));
    p.b.peer.ShutdownWrite();
  });
  ASSERT_TRUE(p.a.peer.WriteAll(request));
  p.a.peer.ShutdownWrite();
  atA = p.a.peer.ReadToEnd();
  bSide.join();
  ASSERT_TRUE(p.Ended());
  EXPECT_EQ(atB, request);
  EXPECT_EQ(atA.size(), answer.size());
  EXPECT_TRUE(atA == answer);
  EXPECT_EQ(p.counter.load(), static_cast<std::int64_t>(request.size() + answer.size()));
}

TEST(Pipe, SilentPeerAfterHalfCloseIsEndedByTheDrainTimeout) {
  Pump p;
  p.Start(200ms);
  // B's peer sends some bytes, sees the end of A's direction and then never answers or closes.
  ASSERT_TRUE(p.b.peer.WriteAll("still here"));
  char early[10];
  ASSERT_EQ(::recv(p.a.peer.fd, early, sizeof early, MSG_WAITALL), 10);
  ASSERT_TRUE(p.a.peer.WriteAll("bye"));
  p.a.peer.ShutdownWrite();
  EXPECT_EQ(p.b.peer.ReadToEnd(), "bye");
  ASSERT_TRUE(p.Ended());
  // Both streams are closed: each peer reads its end.
  EXPECT_EQ(p.a.peer.ReadToEnd(), "");
  char c;
  EXPECT_EQ(::recv(p.b.peer.fd, &c, 1, 0), 0);
  EXPECT_EQ(p.counter.load(), 13);
}

// A stream whose reads fail, as a broken or tampered connection does.
class BrokenStream : public Stream {
public:
  IoResult Read(std::span<std::uint8_t>) override { return {0, Error::New("read: connection reset by peer")}; }
  IoResult Write(std::span<const std::uint8_t> d) override { return {d.size(), {}}; }
  Error Close() override {
    closed = true;
    return {};
  }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return {}; }
  std::atomic<bool> closed{false};
};

TEST(Pipe, AnErrorEndsBothDirectionsWithoutDraining) {
  StreamPair b = MakeStreamPair();
  ASSERT_TRUE(b.stream);
  BrokenStream a;
  auto done = std::async(std::launch::async, [&] { PipeCounted(a, *b.stream, nullptr, std::chrono::hours(1)); });
  // The healthy side is closed at once (its peer reads its end) although it never ended.
  std::string got = b.peer.ReadToEnd();
  EXPECT_EQ(got, "");
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(a.closed);
}

}  // namespace
}  // namespace wire
