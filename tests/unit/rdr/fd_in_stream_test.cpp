// The socket stream over a real socket pair: refills, limits, errors, large reads, rate timing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rdr/Exception.h"
#include "rdr/FdInStream.h"
#include "stream_test_support.h"

namespace {

using rdr_test::Bytes;
using rdr_test::SocketPair;

// Drives rdr::FdInStream over real descriptors and checks both the values read and its two
// counters: BytesReceived counts what was taken from the descriptor, Position what the caller has
// consumed. Most tests put the bytes in the socket before reading, so the size of each receive is
// known and the counters can be compared exactly. This helper turns a thrown rdr::Exception into
// its text, which lets success and failure share one table; an exception of another type passes
// through and fails the test.
template <typename Fn>
std::string ThrownText(Fn&& fn) {
  try {
    fn();
  } catch (const rdr::Exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The first read takes four of the seven bytes and leaves A1 A2 A3 in the buffer. The next
// four-byte value must keep those three, in order, and wait for A4.
TEST(FdInStreamTest, RefillJoinsThreeBufferedBytesWithOneNewByte) {
  SocketPair pair;
  pair.Send({0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2, 0xA3});
  rdr::FdInStream in(pair.reader());
  EXPECT_EQ(in.ReadU32BE(), 0x11223344u);
  // Seven received against four consumed: a refill takes whatever is waiting, not just what the
  // value needs.
  EXPECT_EQ(in.BytesReceived(), 7u);

  pair.Send({0xA4, 0x55});
  EXPECT_EQ(in.ReadU32BE(), 0xA1A2A3A4u);
  EXPECT_EQ(in.Position(), 8u);
  EXPECT_EQ(in.ReadU8(), 0x55);
  EXPECT_EQ(in.BytesReceived(), 9u);
  EXPECT_EQ(in.Position(), 9u);
}

// After one byte is read, 8191 of the 8192 are left at the end of a full buffer. An item of 8192
// then needs them moved to the front and the one further byte added. Two items are asked for and
// one is returned, since the result is the number of whole items at hand. An item of 8193 could
// never fit, so it throws and the inner comparison is not reached.
TEST(FdInStreamTest, ItemSizeIsBoundedByTheBuffer) {
  struct Case {
    std::size_t itemSize;
    std::string expected;
  };
  const Case cases[] = {
      {8192, "(nothing thrown)"},
      {8193, "rdr::Exception: FdInStream overrun: max itemSize exceeded"},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    pair.Send(rdr_test::Pattern(8192, 1));
    rdr::FdInStream in(pair.reader());
    in.ReadU8();  // the item must then be gathered across a move and further receives
    pair.Send({1});
    EXPECT_EQ(ThrownText([&] { EXPECT_EQ(in.RequireItems(c.itemSize, 2), 1u); }), c.expected)
        << c.itemSize;
  }
}

TEST(FdInStreamTest, ClosedPeerEndsTheStream) {
  SocketPair pair;
  pair.Send({1, 2});
  // Closed before the first read, so the four-byte read meets the end of the stream after two
  // bytes instead of blocking.
  pair.CloseWriter();
  rdr::FdInStream in(pair.reader());
  EXPECT_EQ(ThrownText([&] { in.ReadU32BE(); }), "rdr::EndOfStream");
  // The short value's bytes stay readable; past them the end shows again.
  EXPECT_EQ(in.ReadU8(), 1);
  EXPECT_EQ(in.ReadU8(), 2);
  EXPECT_THROW(in.ReadU8(), rdr::EndOfStream);
}

TEST(FdInStreamTest, FailingDescriptorsThrowSystemExceptionsWithTheirCode) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The waiting byte makes the pipe readable, so the stream gets past its select and fails in the
  // receive, because a pipe is not a socket.
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  // A duplicate that is closed at once gives a number that no longer names an open descriptor.
  // Opening another descriptor before the loop ends could reuse that number and spoil the EBADF
  // case.
  int closedFd = ::dup(pipeFds[1]);
  ::close(closedFd);

  struct Case {
    const char* label;
    int fd;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {"not a socket", pipeFds[0], ENOTSOCK,
       "rdr::SystemException: read: Socket operation on non-socket (88)"},
      {"closed descriptor", closedFd, EBADF, "rdr::SystemException: select: Bad file descriptor (9)"},
  };
  for (const Case& c : cases) {
    rdr::FdInStream in(c.fd);
    try {
      in.ReadU8();
      // Without this, a read that returned normally would let the case pass.
      ADD_FAILURE() << c.label << ": nothing thrown";
    } catch (const rdr::SystemException& e) {
      EXPECT_EQ(e.what(), c.expected) << c.label;
      EXPECT_EQ(e.Code(), c.code) << c.label;
    }
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// After a first read the buffer holds (first - 1) bytes; then ReadBytes(length) runs.
struct LargeReadCase {
  const char* label;
  std::size_t first, total, length;
  bool bypass;  // the read receives past the buffer: nothing beyond it is taken from the socket
};

// At the threshold, the first read leaves 9 of 10 bytes buffered; the read of 1024 takes those 9
// and receives exactly 1015 more, so 1025 bytes have been received. One byte less goes through the
// buffer, whose refill takes all 4990 waiting bytes and brings the count to 5000. In "window only"
// the 2000 bytes are already buffered, so the count stays at 5000.
TEST(FdInStreamTest, ReadsFrom1024BytesBypassTheBuffer) {
  const LargeReadCase cases[] = {
      {"below the threshold", 10, 5000, 1023, false},
      {"at the threshold", 10, 5000, 1024, true},
      {"all buffered and more", 10, 5000, 4999, true},
      {"many receives", 10, 300000, 200000, true},
      {"window only", 5000, 5000, 2000, true},
  };
  for (const LargeReadCase& c : cases) {
    Bytes data = rdr_test::Pattern(c.total, 7);
    SocketPair pair;
    pair.Send(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.first)));
    rdr::FdInStream in(pair.reader());
    // This must come before the later bytes are sent: it fixes the first receive at exactly
    // c.first bytes.
    ASSERT_EQ(in.ReadU8(), data[0]) << c.label;
    Bytes later(data.begin() + static_cast<std::ptrdiff_t>(c.first), data.end());
    // Small amounts are all in the socket before the read, so what a refill takes is known.
    if (later.size() <= 100000) {
      pair.Send(later);
    } else {
      // Nearly 300000 bytes may not fit in the socket buffer, and a plain Send would then block
      // before the read below could drain it.
      pair.SendInBackground(std::move(later));
    }

    Bytes got(c.length);
    in.ReadBytes(got.data(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 1)) << c.label;
    EXPECT_EQ(in.Position(), 1 + c.length) << c.label;
    // A buffered read refills with everything waiting; a bypass takes no byte beyond the read.
    EXPECT_EQ(in.BytesReceived(), c.bypass ? std::max(c.first, 1 + c.length) : c.total) << c.label;

    // The rest follows at exactly the right place.
    Bytes rest(c.total - 1 - c.length);
    // In "all buffered and more" nothing is left, so this is also a read of zero bytes, which must
    // return without waiting.
    in.ReadBytes(rest.data(), rest.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 1 + static_cast<std::ptrdiff_t>(c.length)))
        << c.label;
    EXPECT_EQ(in.Position(), c.total) << c.label;
    EXPECT_EQ(in.BytesReceived(), c.total) << c.label;
  }
}

TEST(FdInStreamTest, DiscardDropsTheBufferAndReportsReadiness) {
  SocketPair pair;
  pair.Send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  rdr::FdInStream in(pair.reader());
  EXPECT_EQ(in.ReadU8(), 1);
  EXPECT_EQ(in.DiscardAndWaitReadable(), 0) << "nothing arrived within the wait";

  pair.Send({21, 22, 23});
  EXPECT_EQ(in.DiscardAndWaitReadable(), 1);
  EXPECT_EQ(in.ReadU8(), 21) << "the nine buffered bytes were dropped, the socket's were not";
  // Dropped bytes count as consumed: ten from the first send plus the one just read.
  EXPECT_EQ(in.Position(), 11u);

  pair.CloseWriter();
  EXPECT_EQ(in.DiscardAndWaitReadable(), 1) << "end of stream counts as readable";
  EXPECT_THROW(in.ReadU8(), rdr::EndOfStream);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // Both pipe ends are closed, so the wait itself fails. That comes back as a negative result, not
  // as an exception.
  rdr::FdInStream dead(fds[0]);
  EXPECT_LT(dead.DiscardAndWaitReadable(), 0);
}

struct TimedRead {
  std::size_t bytes;
  std::uint64_t micros;  // clock advance across the receive
};

struct RateCase {
  const char* label;
  std::vector<TimedRead> reads;
  std::uint64_t kbits;
  std::uint64_t rate;
};

// The rate is kilobits * 10000 / time, with time in units of 100 microseconds: 12500 bytes are 100
// kbit, 100000 microseconds are 1000 units, and the rate is 1000 kbit/s. A receive that took no
// time still counts some units, 12 for 50 kbit, so there is no division by zero. The clamp applies
// to each receive before the sums are made: 12 + 1000 units for 150 kbit give 1482.
TEST(FdInStreamTest, RateTimingClampsEachReceive) {
  const RateCase cases[] = {
      {"50 kbit over no time counts 12 units", {{6250, 0}}, 50, 50 * 10000 / 12},
      {"slow read clamped to 10 kbit/s", {{6250, 10'000'000}}, 50, 10},
      {"in range", {{12500, 100'000}}, 100, 1000},
      {"reads add up", {{6250, 0}, {12500, 100'000}}, 150, 150 * 10000 / 1012},
      {"under one kilobit adds nothing", {{100, 5000}}, 0, 0},
      {"3 kbit over no time divides by one", {{375, 0}}, 3, 30000},
  };
  for (const RateCase& c : cases) {
    SocketPair pair;
    rdr::FdInStream in(pair.reader());
    std::uint64_t now = 1'000'000, step = 0;
    int clockCalls = 0;
    in.SetClockForTesting([&] {
      ++clockCalls;
      std::uint64_t t = now;
      now += step;  // the next read of the clock, after the receive, sees the advance
      step = 0;
      return t;
    });

    in.StartRateTiming();
    for (const TimedRead& r : c.reads) {
      Bytes chunk = rdr_test::Pattern(r.bytes, 5);
      pair.Send(chunk);
      // Set after the whole chunk is in the socket and before the read, so the advance falls
      // between the two clock calls around one receive.
      step = r.micros;
      Bytes got(r.bytes);
      in.ReadBytes(got.data(), got.size());
      ASSERT_EQ(got, chunk) << c.label;
    }
    EXPECT_EQ(in.StopRateTiming(), c.kbits) << c.label;
    EXPECT_EQ(in.RateKbitPerSecond(), c.rate) << c.label;
    // Two calls for each read also prove that each chunk arrived in a single receive; a split
    // chunk would be clamped in parts and change the rate.
    EXPECT_EQ(clockCalls, 2 * static_cast<int>(c.reads.size())) << c.label;

    pair.Send(rdr_test::Pattern(6250, 6));
    Bytes after(6250);
    in.ReadBytes(after.data(), after.size());
    EXPECT_EQ(clockCalls, 2 * static_cast<int>(c.reads.size())) << c.label << ": no clock when off";
    EXPECT_EQ(in.RateKbitPerSecond(), c.rate) << c.label << ": nothing added when off";
  }
}

}  // namespace
