// Deflated output inflated back by python3's zlib: pieces, flushes, limits and the destructor.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rdr/Exception.h"
#include "rdr/MemOutStream.h"
#include "rdr/ZlibOutStream.h"
#include "stream_test_support.h"

namespace {

using rdr_test::Bytes;

// Inflates each framed piece with one decompressor and frames what each piece gave.
std::vector<Bytes> PythonInflatePieces(const std::vector<Bytes>& pieces) {
  // All pieces go to a single Python run, in order, because one decompressor must see them as one
  // continuous stream.
  Bytes framed;
  for (const Bytes& p : pieces) rdr_test::AppendFramed(framed, p);
  const std::string script =
      "import sys, zlib\n"
      "data = sys.stdin.buffer.read()\n"
      "d = zlib.decompressobj()\n"
      "out = bytearray()\n"
      "pos = 0\n"
      "while pos < len(data):\n"
      "    n = int.from_bytes(data[pos:pos + 4], 'big')\n"
      "    pos += 4\n"
      "    piece = d.decompress(data[pos:pos + n])\n"
      "    pos += n\n"
      "    out += len(piece).to_bytes(4, 'big') + piece\n"
      "sys.stdout.buffer.write(out)\n";
  Bytes result = rdr_test::RunPython(script, framed);
  std::vector<Bytes> out;
  std::size_t pos = 0;
  // A cut-off result ends the loop early and gives fewer pieces, which the callers catch by
  // comparing counts before they index.
  while (pos + 4 <= result.size()) {
    std::size_t n = std::size_t{result[pos]} << 24 | std::size_t{result[pos + 1]} << 16 |
                    std::size_t{result[pos + 2]} << 8 | result[pos + 3];
    pos += 4;
    if (pos + n > result.size()) break;
    out.emplace_back(result.begin() + static_cast<std::ptrdiff_t>(pos),
                     result.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return out;
}

// Makes a copy, so the bytes stay valid after the memory stream is cleared or written again.
Bytes Written(const rdr::MemOutStream& m) { return Bytes(m.Data(), m.Data() + m.Length()); }

struct Piece {
  std::size_t size;
  bool byteWise;       // written with the 8-bit writer instead of WriteBytes
  bool overrunAtEnd;   // room asked for after the data, with nothing written after it
};

struct RoundTripCase {
  const char* label;
  std::vector<Piece> pieces;
};

// Flushes after each piece and collects what that flush produced. A piece inflates completely from
// its own bytes only if the flush pushed out everything deflate was holding back.
TEST(ZlibOutStreamTest, EachFlushedPieceInflatesToItsInput) {
  const RoundTripCase cases[] = {
      {"small", {{10, false, false}}},
      {"exactly one buffer", {{16384, false, false}}},
      {"one byte past a buffer", {{16385, true, false}}},
      {"many buffers", {{100000, false, false}}},
      {"sequence on one stream", {{3000, false, false}, {1, true, false}, {50000, false, false}, {700, true, false}}},
      {"input deflated by an overrun, nothing buffered", {{16384, false, true}, {20, false, false}}},
  };
  for (const RoundTripCase& c : cases) {
    rdr::MemOutStream mem(16);  // small, so deflate keeps asking its underlying stream for room
    rdr::ZlibOutStream zout;
    zout.SetUnderlying(&mem);
    std::vector<Bytes> inputs, compressed;
    std::size_t length = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Piece& p = c.pieces[i];
      Bytes data = rdr_test::Pattern(p.size, static_cast<std::uint32_t>(40 + i));
      if (p.byteWise) {
        for (std::uint8_t b : data) zout.WriteU8(b);
      } else {
        zout.WriteBytes(data.data(), data.size());
      }
      // With 16384 bytes the buffer is full, so asking for one more byte makes the stream deflate
      // it. Flush then finds the buffer empty but must still finish the piece, or its tail would
      // be missing from this round's output.
      if (p.overrunAtEnd) zout.RequireRoom(1, 1);
      zout.Flush();
      length += p.size;
      // Length counts the bytes written in, not the compressed ones, and flushing does not reset
      // it: the sequence case gives 3000, 3001, 53001 and 53701.
      EXPECT_EQ(zout.Length(), length) << c.label;
      inputs.push_back(data);
      compressed.push_back(Written(mem));
      // Cleared after the copy, so the next entry holds only its own piece.
      mem.Clear();
    }
    ASSERT_GE(compressed[0].size(), 2u) << c.label;
    // Only the first piece carries the zlib header. In 0x78 the low digit 8 means deflate and the
    // high digit 7 a window of 2 to the power 7 + 8, or 32768 bytes. The top two bits of 0x9C are
    // 2, the default level.
    EXPECT_EQ(compressed[0][0], 0x78) << c.label << ": 32K window";
    EXPECT_EQ(compressed[0][1], 0x9C) << c.label << ": default level";

    std::vector<Bytes> inflated = PythonInflatePieces(compressed);
    ASSERT_EQ(inflated.size(), inputs.size()) << c.label;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(inflated[i], inputs[i]) << c.label << " piece " << i;
    }
  }
}

// Before the first write a flush must not even emit the zlib header. After a completed flush
// another one adds nothing, so repeated calls do not grow the output.
TEST(ZlibOutStreamTest, FlushWithNothingBufferedWritesNothing) {
  rdr::MemOutStream mem(1024);
  rdr::ZlibOutStream zout;
  zout.SetUnderlying(&mem);
  zout.Flush();
  EXPECT_EQ(mem.Length(), 0u);
  zout.WriteU8(1);
  zout.Flush();
  std::size_t once = mem.Length();
  EXPECT_GT(once, 0u);
  zout.Flush();
  EXPECT_EQ(mem.Length(), once);
}

TEST(ZlibOutStreamTest, DestructorFlushesAndNeverThrows) {
  rdr::MemOutStream mem(64);
  Bytes data = rdr_test::Pattern(40000, 51);
  {
    // The inner scope ends without a call to Flush, so the destructor has to deliver the tail. The
    // memory stream is declared outside it because it must outlive the stream that writes to it.
    rdr::ZlibOutStream zout;
    zout.SetUnderlying(&mem);
    zout.WriteBytes(data.data(), data.size());
  }
  std::vector<Bytes> inflated = PythonInflatePieces({Written(mem)});
  ASSERT_EQ(inflated.size(), 1u);
  EXPECT_EQ(inflated[0], data);

  // Without an underlying stream there is nowhere to flush to; destruction must still be quiet.
  auto orphan = std::make_unique<rdr::ZlibOutStream>();
  // 100 bytes fit in the buffer, so the write itself needs no underlying stream and the data is
  // still pending at destruction.
  orphan->WriteBytes(data.data(), 100);
  EXPECT_NO_THROW(orphan.reset());
}

// Neither case sets an underlying stream, so the first also shows that the item size is checked
// before the stream is looked for. 16385 is one more than the buffer holds.
TEST(ZlibOutStreamTest, LimitsThrowTheirTexts) {
  struct Case {
    const char* label;
    void (*run)(rdr::ZlibOutStream&);
    const char* expected;
  };
  const Case cases[] = {
      {"item beyond the buffer", [](rdr::ZlibOutStream& z) { z.RequireRoom(16385, 1); },
       "rdr::Exception: ZlibOutStream overrun: max itemSize exceeded"},
      {"flush with no underlying stream",
       [](rdr::ZlibOutStream& z) {
         z.WriteU8(1);
         z.Flush();
       },
       "rdr::Exception: ZlibOutStream: no underlying stream"},
  };
  for (const Case& c : cases) {
    rdr::ZlibOutStream zout;
    try {
      c.run(zout);
      ADD_FAILURE() << c.label << ": nothing thrown";
    } catch (const rdr::Exception& e) {
      EXPECT_STREQ(e.what(), c.expected) << c.label;
    }
  }
}

}  // namespace
