// Inflating pieces made by python3's zlib, read through the socket stream, drained exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rdr/Exception.h"
#include "rdr/FdInStream.h"
#include "rdr/ZlibInStream.h"
#include "stream_test_support.h"

namespace {

using rdr_test::Bytes;

// Follows the compressed bytes on the wire; reading it back intact from the source shows that the
// inflating stream took nothing beyond its piece.
const Bytes kMarker = {0xA5, 0x5A, 0xC3};

// One compressor over all of data; piece i holds the next sizes[i] bytes and ends with a sync
// flush (the last one with the stream's end when finish is set).
std::vector<Bytes> PythonCompress(const Bytes& data, const std::vector<std::size_t>& sizes,
                                  bool finish = false) {
  // Sizes {5000, 5000} become "5000,5000,"; Python accepts the trailing comma inside the list
  // brackets.
  std::string list;
  for (std::size_t n : sizes) list += std::to_string(n) + ",";
  std::string script =
      "import sys, zlib\n"
      "sizes = [" + list + "]\n"
      "finish = " + (finish ? "True" : "False") + "\n"
      "data = sys.stdin.buffer.read()\n"
      "c = zlib.compressobj()\n"
      "out = bytearray()\n"
      "pos = 0\n"
      "for i, n in enumerate(sizes):\n"
      "    last = finish and i == len(sizes) - 1\n"
      "    piece = c.compress(data[pos:pos + n]) + c.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)\n"
      "    pos += n\n"
      "    out += len(piece).to_bytes(4, 'big') + piece\n"
      "sys.stdout.buffer.write(out)\n";
  // The data goes in on stdin and the pieces come back framed, each behind a four-byte big-endian
  // length, since compressed bytes offer no delimiter to split on.
  Bytes framed = rdr_test::RunPython(script, data);
  std::vector<Bytes> pieces;
  std::size_t pos = 0;
  while (pos + 4 <= framed.size()) {
    // Each byte is widened before shifting, so a top byte of 0x80 or more cannot run into an int's
    // sign bit. Bytes 00 00 01 02 give 258.
    std::size_t n = std::size_t{framed[pos]} << 24 | std::size_t{framed[pos + 1]} << 16 |
                    std::size_t{framed[pos + 2]} << 8 | framed[pos + 3];
    pos += 4;
    if (pos + n > framed.size()) break;
    pieces.emplace_back(framed.begin() + static_cast<std::ptrdiff_t>(pos),
                        framed.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  // An ASSERT cannot be used in a function that returns a value, so callers must check the piece
  // count themselves before indexing.
  EXPECT_EQ(pieces.size(), sizes.size()) << "python3 output malformed";
  return pieces;
}

// Needs from + n to lie within b. With n of 0 it gives an empty value, which matches a piece that
// is drained unread.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Reads n bytes in pieces of varied sizes, so both the window and refills are exercised.
Bytes ReadSome(rdr::InStream& in, std::size_t n) {
  Bytes out(n);
  // The steps grow 1, 4, 13, 40, 121 and so on, with the last one cut to what remains: 10 bytes
  // are read as 1, 4 and 5. For n of 0 the stream is not touched at all.
  std::size_t done = 0, step = 1;
  while (done < n) {
    std::size_t k = std::min(step, n - done);
    in.ReadBytes(out.data() + done, k);
    done += k;
    step = step * 3 + 1;
  }
  return out;
}

// Turns the outcome into a string, so a case can expect "nothing thrown" the same way it expects
// an error text. Exceptions of other types pass through and fail the test.
template <typename Fn>
std::string ThrownText(Fn&& fn) {
  try {
    fn();
  } catch (const rdr::Exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The two vectors run in parallel, one entry per piece, and readBeforeDrain[i] must not exceed
// sizes[i].
struct DrainCase {
  const char* label;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> readBeforeDrain;
  bool firstConstant;  // the first piece inflates far beyond one buffer from a few bytes
};

// One ZlibInStream serves all pieces of a case, because the compressor keeps its window across
// sync flushes and a later piece may refer back to earlier data. Output that nobody reads must
// therefore still pass through the inflater.
TEST(ZlibInStreamTest, PiecesShareOneStateAndDrainTakesExactlyTheirBytes) {
  const DrainCase cases[] = {
      {"each piece read whole", {5000, 20000, 1, 16384}, {5000, 20000, 1, 16384}, false},
      {"first piece not read", {5000, 5000}, {0, 5000}, false},
      {"pieces partly read", {30000, 3000, 40000}, {10, 2999, 16385}, false},
      {"output of many buffers discarded", {100000, 5000}, {10, 5000}, true},
      {"many buffers, nothing read", {200000, 70000}, {0, 70000}, true},
  };
  for (const DrainCase& c : cases) {
    std::size_t total = 0;
    for (std::size_t n : c.sizes) total += n;
    Bytes data = rdr_test::Pattern(total, 11);
    // A run of one byte deflates to a tiny fraction of its size, so a lot of output is still to
    // come when little or no input is left.
    if (c.firstConstant) std::fill(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.sizes[0]), 'z');
    std::vector<Bytes> pieces = PythonCompress(data, c.sizes);
    ASSERT_EQ(pieces.size(), c.sizes.size()) << c.label;

    Bytes wire;
    for (const Bytes& p : pieces) {
      rdr_test::AppendFramed(wire, p);
      wire.insert(wire.end(), kMarker.begin(), kMarker.end());
    }
    rdr_test::SocketPair pair;
    // Sent while this thread reads: sending it all before the first read could block once the
    // socket's buffers are full.
    pair.SendInBackground(wire);
    rdr::FdInStream in(pair.reader());
    rdr::ZlibInStream zin;

    std::size_t dataPos = 0, wirePos = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The length is read from the source itself, not through zin, so it comes out right only if
      // the previous drain stopped exactly at its piece's end.
      std::uint32_t length = in.ReadU32BE();
      ASSERT_EQ(length, pieces[i].size()) << c.label << " piece " << i;
      // The allowance counts compressed bytes, while the reads below count inflated ones.
      zin.AttachSource(&in, length);
      EXPECT_EQ(ReadSome(zin, c.readBeforeDrain[i]), Slice(data, dataPos, c.readBeforeDrain[i]))
          << c.label << " piece " << i;
      zin.DrainInput();
      // For a compressed length of 100 the drain must leave the first piece at position 104, and
      // the marker then moves it to 107.
      wirePos += 4 + length;
      EXPECT_EQ(in.Position(), wirePos) << c.label << " piece " << i;
      EXPECT_EQ(ReadSome(in, kMarker.size()), kMarker) << c.label << " piece " << i;
      wirePos += kMarker.size();
      // Advances by the whole piece, not by what was read: after 10 of 30000 bytes the next piece
      // still starts at 30000, since draining drops the rest.
      dataPos += c.sizes[i];
    }
    EXPECT_EQ(in.Position(), wire.size()) << c.label;
  }
}

struct FailCase {
  const char* label;
  enum { kWhole, kAllowedOnly, kGarbage } wire;  // what the source holds before its end
  // The last argument is the size of the wire as sent, so for kAllowedOnly it is already the
  // halved size.
  std::function<void(rdr::ZlibInStream&, rdr::FdInStream&, std::size_t)> run;
  std::string expected;
  long sourcePosition;  // -1: not checked
};

TEST(ZlibInStreamTest, FailuresThrowInsteadOfWaitingOrOverreading) {
  const std::size_t kSize = 20000;
  Bytes data = rdr_test::Pattern(kSize, 21);
  // Made without finish, the data ends in a sync flush and not in a stream end, so running short
  // here means missing input.
  std::vector<Bytes> pieces = PythonCompress(data, {kSize});
  ASSERT_EQ(pieces.size(), 1u);
  const Bytes& compressed = pieces[0];
  // Rounds down just as n / 2 and the resize below do, so the three agree for odd sizes too.
  const long half = static_cast<long>(compressed.size() / 2);

  const std::string failed = "rdr::Exception: ZlibInStream: inflate failed";
  const FailCase cases[] = {
      {"allowed count runs out", FailCase::kWhole,
       [](rdr::ZlibInStream& z, rdr::FdInStream& in, std::size_t n) {
         // The other half is waiting in the socket, so the failure has to come from the allowance,
         // and the position shows that none of that half was taken.
         z.AttachSource(&in, n / 2);
         ReadSome(z, 20000);
       },
       failed, half},
      {"allowed count runs out with the source", FailCase::kAllowedOnly,
       [](rdr::ZlibInStream& z, rdr::FdInStream& in, std::size_t n) {
         z.AttachSource(&in, n);
         ReadSome(z, 20000);
       },
       failed, half},
      {"nothing allowed", FailCase::kWhole,
       [](rdr::ZlibInStream& z, rdr::FdInStream& in, std::size_t) {
         z.AttachSource(&in, 0);
         z.ReadU8();
       },
       failed, 0},
      {"not a zlib stream", FailCase::kGarbage,
       [](rdr::ZlibInStream& z, rdr::FdInStream& in, std::size_t n) {
         // Bytes 0xEE 0xEE cannot open a zlib stream: the 16-bit header 61166 leaves 3 when
         // divided by 31, where a valid one leaves 0.
         z.AttachSource(&in, n);
         z.ReadU8();
       },
       failed, -1},
      {"item beyond the buffer", FailCase::kWhole,
       [](rdr::ZlibInStream& z, rdr::FdInStream& in, std::size_t n) {
         z.AttachSource(&in, n);
         // One item larger than the buffer could never be held whole, so it is refused before the
         // source is read.
         z.RequireItems(rdr::ZlibInStream::kBufferSize + 1, 1);
       },
       "rdr::Exception: ZlibInStream overrun: max itemSize exceeded", 0},
      {"no source", FailCase::kWhole, [](rdr::ZlibInStream& z, rdr::FdInStream&, std::size_t) { z.ReadU8(); },
       "rdr::Exception: ZlibInStream overrun: no underlying stream", 0},
      {"drained source is detached", FailCase::kWhole,
       [](rdr::ZlibInStream& z, rdr::FdInStream& in, std::size_t n) {
         // Only 100 inflated bytes are read, yet the drain takes the source to the end of the
         // compressed data and then lets go of it.
         z.AttachSource(&in, n);
         ReadSome(z, 100);
         z.DrainInput();
         z.ReadU8();
       },
       "rdr::Exception: ZlibInStream overrun: no underlying stream",
       static_cast<long>(compressed.size())},
  };
  for (const FailCase& c : cases) {
    Bytes wire = compressed;
    if (c.wire == FailCase::kAllowedOnly) wire.resize(compressed.size() / 2);
    if (c.wire == FailCase::kGarbage) wire.assign(compressed.size(), 0xEE);
    rdr_test::SocketPair pair;
    pair.Send(wire);
    pair.CloseWriter();  // a stream that waited for more would see the end instead
    rdr::FdInStream in(pair.reader());
    rdr::ZlibInStream zin;
    EXPECT_EQ(ThrownText([&] { c.run(zin, in, wire.size()); }), c.expected) << c.label;
    if (c.sourcePosition >= 0) {
      EXPECT_EQ(in.Position(), static_cast<std::size_t>(c.sourcePosition)) << c.label;
    }
  }
}

TEST(ZlibInStreamTest, EndedStreamDeliversItsDataAndThenFails) {
  const std::size_t kSize = 30000;
  Bytes data = rdr_test::Pattern(kSize, 31);
  std::vector<Bytes> pieces = PythonCompress(data, {kSize}, /*finish=*/true);
  ASSERT_EQ(pieces.size(), 1u);
  const std::size_t n = pieces[0].size();

  struct Case {
    const char* label;
    std::size_t allowed;
    std::size_t read;
    bool drain;
    std::string expected;
  };
  const Case cases[] = {
      {"all of it", n, kSize, true, "(nothing thrown)"},
      {"one byte more", n, kSize + 1, false, "rdr::Exception: ZlibInStream: inflate failed"},
      {"bytes beyond the end to drain", n + 3, kSize, true, "rdr::Exception: ZlibInStream: inflate failed"},
  };
  for (const Case& c : cases) {
    Bytes wire = pieces[0];
    // The marker is three bytes long, so the case that allows n + 3 has real bytes to read there
    // and does not simply meet the end of the source.
    wire.insert(wire.end(), kMarker.begin(), kMarker.end());
    rdr_test::SocketPair pair;
    pair.Send(wire);
    pair.CloseWriter();
    rdr::FdInStream in(pair.reader());
    rdr::ZlibInStream zin;
    zin.AttachSource(&in, c.allowed);
    Bytes got;
    // Reading and draining share one call, so the text may come from either; got stays empty if
    // the read throws.
    std::string text = ThrownText([&] {
      got = ReadSome(zin, c.read);
      if (c.drain) zin.DrainInput();
    });
    EXPECT_EQ(text, c.expected) << c.label;
    if (text == "(nothing thrown)") {
      EXPECT_EQ(got, data) << c.label;
      EXPECT_EQ(in.Position(), n) << c.label;
      EXPECT_EQ(ReadSome(in, kMarker.size()), kMarker) << c.label;
    }
  }
}

}  // namespace
