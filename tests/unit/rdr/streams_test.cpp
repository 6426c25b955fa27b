// Fixed-width readers and writers, skip, and the memory stream's growth.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "rdr/FdInStream.h"
#include "rdr/MemOutStream.h"
#include "stream_test_support.h"

namespace {

using rdr_test::Bytes;

// Checks the byte layout of the fixed-width writers and readers one by one, then a long mixed
// sequence written to a MemOutStream and read back through a FdInStream, and last how the memory
// stream grows. The single checks compare against literal bytes, so a writer and reader that
// shared the same mistake would still be caught. This helper copies the bytes out, so the result
// stays valid when the stream later grows or is cleared.
Bytes Written(const rdr::MemOutStream& out) { return Bytes(out.Data(), out.Data() + out.Length()); }

// Size of the buffer; only while the stream has room left (else this would grow it).
std::size_t Capacity(rdr::MemOutStream& out) { return out.Length() + out.RequireRoom(1, 1 << 30); }

struct WriterCase {
  const char* label;
  std::function<void(rdr::OutStream&)> write;
  Bytes expected;
};

// The two 24-bit writers differ in the byte they drop. From 0xAABBCCDD, Pixel24Low drops AA and
// writes DD CC BB; Pixel24High drops DD and writes CC BB AA. Both put the lowest kept byte first.
TEST(StreamsTest, WritersPutFixedWidthsInTheirByteOrder) {
  const WriterCase cases[] = {
      {"U8", [](rdr::OutStream& o) { o.WriteU8(0xAB); }, {0xAB}},
      {"U16BE", [](rdr::OutStream& o) { o.WriteU16BE(0x1234); }, {0x12, 0x34}},
      {"U32BE", [](rdr::OutStream& o) { o.WriteU32BE(0x12345678); }, {0x12, 0x34, 0x56, 0x78}},
      {"S32BE", [](rdr::OutStream& o) { o.WriteS32BE(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"U16LE", [](rdr::OutStream& o) { o.WriteU16LE(0x1234); }, {0x34, 0x12}},
      {"U32LE", [](rdr::OutStream& o) { o.WriteU32LE(0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
      {"Pixel24Low", [](rdr::OutStream& o) { o.WritePixel24Low(0xAABBCCDD); }, {0xDD, 0xCC, 0xBB}},
      {"Pixel24High", [](rdr::OutStream& o) { o.WritePixel24High(0xAABBCCDD); }, {0xCC, 0xBB, 0xAA}},
      {"Bytes", [](rdr::OutStream& o) { o.WriteBytes("\x01\x02\x03", 3); }, {1, 2, 3}},
  };
  for (const WriterCase& c : cases) {
    // A first size of 1 makes every multi-byte writer grow the buffer mid-stream.
    rdr::MemOutStream out(1);
    // Fills the one-byte buffer, so the writer under test has to grow it, and the marker shows
    // that earlier bytes survive the move.
    out.WriteU8(0xEE);
    c.write(out);
    Bytes expected = {0xEE};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(Written(out), expected) << c.label;
  }
}

struct ReaderCase {
  const char* label;
  Bytes wire;
  // One return type serves all readers. A negative result would be sign-extended to 64 bits, so
  // the S32BE row adds 100 first: -2 becomes 98.
  std::function<std::uint64_t(rdr::InStream&)> read;
  std::uint64_t expected;
};

// The 24-bit readers place the same three bytes differently: 01 02 03 gives 0x030201 from
// Pixel24Low, and 0x03020100 with a zero low byte from Pixel24High.
TEST(StreamsTest, ReadersTakeFixedWidthsInTheirByteOrder) {
  const ReaderCase cases[] = {
      {"U8", {0xAB}, [](rdr::InStream& i) { return i.ReadU8(); }, 0xAB},
      {"U16BE", {0x12, 0x34}, [](rdr::InStream& i) { return i.ReadU16BE(); }, 0x1234},
      {"U32BE", {0x12, 0x34, 0x56, 0x78}, [](rdr::InStream& i) { return i.ReadU32BE(); }, 0x12345678},
      {"S32BE", {0xFF, 0xFF, 0xFF, 0xFE},
       [](rdr::InStream& i) { return static_cast<std::uint64_t>(i.ReadS32BE() + 100); }, 98},
      {"U16LE", {0x34, 0x12}, [](rdr::InStream& i) { return i.ReadU16LE(); }, 0x1234},
      {"U32LE", {0x78, 0x56, 0x34, 0x12}, [](rdr::InStream& i) { return i.ReadU32LE(); }, 0x12345678},
      {"Pixel24Low", {0x01, 0x02, 0x03}, [](rdr::InStream& i) { return i.ReadPixel24Low(); }, 0x030201},
      {"Pixel24High", {0x01, 0x02, 0x03}, [](rdr::InStream& i) { return i.ReadPixel24High(); },
       0x03020100},
      {"Skip", {1, 2, 3, 4},
       [](rdr::InStream& i) {
         i.Skip(3);
         return i.ReadU8();
       },
       4},
  };
  for (const ReaderCase& c : cases) {
    rdr_test::SocketPair pair;
    pair.Send(c.wire);
    rdr::FdInStream in(pair.reader());
    EXPECT_EQ(c.read(in), c.expected) << c.label;
    // Each reader must consume exactly its own width, and skipped bytes count as consumed too.
    EXPECT_EQ(in.Position(), c.wire.size()) << c.label;
  }
}

// A record is 1 + 2 + 4 + 4 + 2 + 3 + 3 = 19 bytes. As 8192 is not a multiple of 19, even full
// refills leave fields split across the buffer's end.
TEST(StreamsTest, WrittenSequenceReadsBackAcrossRefills) {
  rdr::MemOutStream out(3);
  const int kRecords = 2000;  // 38000 bytes: several refills of the 8192-byte socket buffer
  for (int i = 0; i < kRecords; ++i) {
    out.WriteU8(static_cast<std::uint8_t>(i));
    out.WriteU16BE(static_cast<std::uint16_t>(i * 7));
    // The product passes 32 bits from i = 256 on; the unsigned type makes it wrap the same way
    // here and in the check below.
    out.WriteU32BE(static_cast<std::uint32_t>(i) * 0x01010101u);
    out.WriteS32BE(-i);
    out.WriteU16LE(static_cast<std::uint16_t>(i ^ 0x5555));
    out.WritePixel24Low(static_cast<std::uint32_t>(i) * 977u);
    // Shifted up by 8 because this form does not carry the lowest byte; the value then reads back
    // unchanged.
    out.WritePixel24High(static_cast<std::uint32_t>(i) << 8);
  }
  ASSERT_EQ(out.Length(), 19u * kRecords);

  rdr_test::SocketPair pair;
  // Sent from a thread, so the test does not depend on the socket buffer holding all 38000 bytes.
  // The thread owns its copy of the data.
  pair.SendInBackground(Written(out));
  rdr::FdInStream in(pair.reader());
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(in.ReadU8(), static_cast<std::uint8_t>(i));
    ASSERT_EQ(in.ReadU16BE(), static_cast<std::uint16_t>(i * 7));
    ASSERT_EQ(in.ReadU32BE(), static_cast<std::uint32_t>(i) * 0x01010101u);
    ASSERT_EQ(in.ReadS32BE(), -i);
    ASSERT_EQ(in.ReadU16LE(), static_cast<std::uint16_t>(i ^ 0x5555));
    ASSERT_EQ(in.ReadPixel24Low(), (static_cast<std::uint32_t>(i) * 977u) & 0xFFFFFF);
    ASSERT_EQ(in.ReadPixel24High(), (static_cast<std::uint32_t>(i) << 8) & 0xFFFFFF00u);
  }
  EXPECT_EQ(in.Position(), out.Length());
}

struct GrowthCase {
  std::size_t initial, written, itemSize, count, expectedSize;
};

// The new size is the larger of the need and twice the old size. With 100 bytes written, 3000 more
// need 3100, above 2048; with 1020 written, 10 more need 1030, so doubling gives 2048. Four-byte
// items, ten of them, after 15 bytes need 55, above 32. From size 0 doubling gives nothing, so the
// need of 1 decides.
TEST(StreamsTest, MemOutStreamGrowsToNeedOrDouble) {
  const GrowthCase cases[] = {
      {1024, 100, 3000, 1, 3100},  // the need wins
      {1024, 1020, 10, 1, 2048},   // doubling wins
      {1024, 1024, 1, 1, 2048},    // full buffer, one byte
      {1024, 0, 1024, 1, 1024},    // fits: no growth
      {16, 15, 4, 10, 55},         // the count joins the need
      {0, 0, 1, 1, 1},             // an empty first buffer
  };
  for (const GrowthCase& c : cases) {
    rdr::MemOutStream out(c.initial);
    Bytes before = rdr_test::Pattern(c.written, 3);
    if (!before.empty()) out.WriteBytes(before.data(), before.size());
    out.RequireRoom(c.itemSize, c.count);
    // RequireRoom reserves without writing, so there is still free room here and the measurement
    // does not grow the buffer itself. In the second row 1020 bytes written plus 1028 free make
    // 2048.
    EXPECT_EQ(Capacity(out), c.expectedSize) << c.initial << "/" << c.written << "+" << c.itemSize;
    EXPECT_EQ(Written(out), before) << "contents kept across growth";
  }
}

// The block needs 100 + 3000 = 3100 bytes, more than double the first size, so one growth goes
// straight there. Filling the old buffer first and growing piece by piece would pass through 2048
// and end at 4096.
TEST(StreamsTest, MemOutStreamWritesLargeBlocksWholeAndClearKeepsTheBuffer) {
  rdr::MemOutStream out(1024);
  Bytes head = rdr_test::Pattern(100, 1);
  Bytes block = rdr_test::Pattern(3000, 2);
  out.WriteBytes(head.data(), head.size());
  out.WriteBytes(block.data(), block.size());
  Bytes expected = head;
  expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(Written(out), expected);

  out.Clear();
  EXPECT_EQ(out.Length(), 0u);
  EXPECT_EQ(Capacity(out), 3100u) << "one growth for the whole block, kept by Clear";
  // Writing after Clear starts at the front again, and none of the earlier bytes may show behind
  // the new one.
  out.WriteU8(9);
  EXPECT_EQ(Written(out), Bytes{9});
}

}  // namespace
