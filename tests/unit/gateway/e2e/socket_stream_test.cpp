// The socket stream under the channel: Close wakes blocked calls, deadlines end waits, half-close.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_test_support.h"

namespace e2e::test {
namespace {

struct WakeCase {
  const char* name;
  bool write;     // a write into a full socket, else a read from a silent one
  bool deadline;  // far away, so that it is the poll path that waits
};

const WakeCase kWakeCases[] = {
    {"ReadWithoutDeadline", false, false},
    {"ReadWithDeadline", false, true},
    {"WriteWithoutDeadline", true, false},
    {"WriteWithDeadline", true, true},
};

class E2eSocketWake : public testing::TestWithParam<WakeCase> {};

TEST_P(E2eSocketWake, CloseFromAnotherTaskEndsTheBlockedCall) {
  const WakeCase& c = GetParam();
  // The second end is kept open but never read or written, which is what makes both kinds of call
  // block.
  auto [ours, silent] = StreamPair();
  if (c.deadline) ours->SetDeadline(Clock::now() + kTestBound);
  // 8 << 20 is 8388608 bytes. As nobody reads them, the write fills the buffers and then waits.
  const Bytes big(8 << 20, 0x55);  // far more than a socket buffer holds
  auto call = std::async(std::launch::async, [&, stream = ours.get()] {
    std::uint8_t buffer[64];
    return c.write ? stream->Write(big) : stream->Read(buffer);
  });
  // Gives the task time to get into the blocking call, so that Close meets a waiting call and not
  // one yet to start.
  std::this_thread::sleep_for(50ms);
  ours->Close();
  ASSERT_EQ(call.wait_for(kTestBound), std::future_status::ready);
  IoResult r = call.get();
  EXPECT_EQ(r.error.code(), ErrorCode::Closed) << r.error.text();
  // A write may have passed on part of its data before it was woken, so the count only has to stay
  // below the full size.
  EXPECT_LT(r.count, big.size());
}

INSTANTIATE_TEST_SUITE_P(Socket, E2eSocketWake, testing::ValuesIn(kWakeCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(E2eSocketStream, DeadlineEndsAWaitAndCanBeCleared) {
  auto [ours, peer] = StreamPair();
  std::uint8_t buffer[8];
  ours->SetDeadline(Clock::now() + 50ms);
  IoResult r = ours->Read(buffer);
  EXPECT_EQ(r.error.code(), ErrorCode::TimedOut);
  EXPECT_EQ(r.error.text(), "se agotó el tiempo de espera");
  // Without this the expired deadline would still apply and the next read would time out again,
  // although data is there.
  ours->SetDeadline(std::nullopt);
  ASSERT_FALSE(peer->Write(ToBytes("ya")).error);
  r = ours->Read(buffer);
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(std::string(buffer, buffer + r.count), "ya");
}

TEST(E2eSocketStream, HalfCloseLetsThePeerAnswer) {
  auto [ours, peer] = StreamPair();
  ours->SetDeadline(Clock::now() + kTestBound);
  peer->SetDeadline(Clock::now() + kTestBound);
  ASSERT_FALSE(ours->Write(ToBytes("fin")).error);
  // Ends only our sending direction. The peer reads "fin" and then end of stream, yet its answer
  // can still travel back to us.
  ASSERT_FALSE(ours->CloseWrite());
  Drained atPeer = ReadUntilError(*peer);
  EXPECT_EQ(ToText(atPeer.data), "fin");
  EXPECT_EQ(atPeer.error.code(), ErrorCode::EndOfStream);
  ASSERT_FALSE(peer->Write(ToBytes("respuesta")).error);
  peer->Close();
  Drained atOurs = ReadUntilError(*ours);
  EXPECT_EQ(ToText(atOurs.data), "respuesta");
  EXPECT_EQ(atOurs.error.code(), ErrorCode::EndOfStream);
}

}  // namespace
}  // namespace e2e::test
