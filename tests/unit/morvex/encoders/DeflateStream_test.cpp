// The encoders' deflate stream: the same bytes as zlib's own wrapped stream for every level and
// flush pattern, and its in-step bookkeeping when deflate fails.
#include "morvex/encoders/DeflateStream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/morvex/encoders/screen_content.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One call's input together with the zlib flush value passed with it.
struct Piece {
  Bytes data;
  int flush;
};

// The pieces through zlib's own stream (window bits 15, its header and checksum), each call with
// room to spare.
Bytes Reference(int level, int memLevel, const std::vector<Piece>& pieces) {
  // Zeroed because deflateInit2 reads the allocator fields, and null there selects zlib's own
  // allocator.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, memLevel, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out;
  for (const Piece& p : pieces) {
    Bytes room(DeflateStream::SyncFlushBound(p.data.size()) + 64);
    z.next_in = const_cast<Bytef*>(p.data.data());
    z.avail_in = uInt(p.data.size());
    z.next_out = room.data();
    z.avail_out = uInt(room.size());
    EXPECT_EQ(deflate(&z, p.flush), Z_OK);
    // avail_out is what deflate left unused at the end of room, so the output stops that far
    // before end().
    out.insert(out.end(), room.begin(), room.end() - long(z.avail_out));
  }
  deflateEnd(&z);
  return out;
}

// Needs a started stream with room for each piece. The empty third argument leaves the real
// deflate in place. A Z_NO_FLUSH piece may produce few bytes or none, since zlib can hold its data
// until a later flush.
Bytes Through(DeflateStream& s, const std::vector<Piece>& pieces) {
  Bytes out;
  for (const Piece& p : pieces) {
    Bytes room(DeflateStream::SyncFlushBound(p.data.size()) + 64);
    const DeflateStream::Result r = s.Compress(p.data, room, {}, p.flush);
    EXPECT_EQ(r.outcome, DeflateStream::Outcome::kDone);
    out.insert(out.end(), room.begin(), room.begin() + long(r.produced));
  }
  return out;
}

// The stream ends in a sync flush and has no final block, so inflate returns Z_OK and not
// Z_STREAM_END. The unpacked data must fit the 4 MiB buffer, and avail_in at 0 shows that no input
// was left over.
Bytes Inflated(const Bytes& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  Bytes out(1 << 22);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Equality with the reference covers header and block bytes, and inflating separately proves that
// the pieces come back joined in order.
TEST(DeflateStream, SendsZlibsOwnStreamAtEveryLevel) {
  const Bytes text = content::Picture(content::Kind::kText, 200, 60);
  const Bytes photo = content::Picture(content::Kind::kPhoto, 200, 60);
  const std::vector<std::vector<Piece>> patterns = {
      {{text, Z_SYNC_FLUSH}},
      {{photo, Z_SYNC_FLUSH}, {text, Z_SYNC_FLUSH}, {Bytes(100, 7), Z_SYNC_FLUSH}},
      {{text, Z_NO_FLUSH}, {photo, Z_NO_FLUSH}, {text, Z_SYNC_FLUSH}, {photo, Z_SYNC_FLUSH}},
  };
  // The zlib header encodes the level in four groups, all met here: 0 and 1 give 78 01, 2 to 5
  // give 78 5E, 6 and the default give 78 9C, 7 to 9 give 78 DA.
  for (const int level : {Z_DEFAULT_COMPRESSION, 0, 1, 2, 3, 5, 6, 7, 9}) {
    for (const int memLevel : {8, 9}) {
      for (std::size_t p = 0; p < patterns.size(); ++p) {
        SCOPED_TRACE("level " + std::to_string(level) + ", memory " + std::to_string(memLevel) + ", pattern " +
                     std::to_string(p));
        // A fresh stream for each combination, because the header is written once, ahead of the
        // first output.
        DeflateStream s;
        ASSERT_EQ(s.Start(level, memLevel).outcome, DeflateStream::Outcome::kDone);
        const Bytes out = Through(s, patterns[p]);
        EXPECT_EQ(out, Reference(level, memLevel, patterns[p]));
        Bytes all;
        for (const Piece& piece : patterns[p]) all.insert(all.end(), piece.data.begin(), piece.data.end());
        EXPECT_EQ(Inflated(out), all);
      }
    }
  }
}

TEST(DeflateStream, FailureBeforeProgressKeepsTheHeaderForTheNextPiece) {
  const Bytes text = content::Picture(content::Kind::kText, 64, 16);
  DeflateStream s;
  ASSERT_EQ(s.Start(3).outcome, DeflateStream::Outcome::kDone);
  Bytes room(DeflateStream::SyncFlushBound(text.size()));
  // The replacement deflate fails without touching the stream, so no input is consumed and no
  // output made, and the piece can be offered again.
  const DeflateStream::Result refused = s.Compress(text, room, [](z_stream&, int) { return Z_STREAM_ERROR; });
  EXPECT_EQ(refused.outcome, DeflateStream::Outcome::kFailedInStep);
  EXPECT_EQ(refused.produced, 0u);
  Bytes one(2);
  EXPECT_EQ(s.Compress(text, one, {}).outcome, DeflateStream::Outcome::kFailedInStep);  // no room past the header
  EXPECT_FALSE(s.OutOfStep());
  // After two failures the header must still appear exactly once. Start was given no memory level,
  // and the match with 9 here pins its default.
  const Bytes out = Through(s, {{text, Z_SYNC_FLUSH}});
  EXPECT_EQ(out, Reference(3, 9, {{text, Z_SYNC_FLUSH}}));

  // Output taken and then a failure: out of step for good.
  Bytes small(8);
  EXPECT_EQ(s.Compress(text, small, {}).outcome, DeflateStream::Outcome::kOutOfStep);
  EXPECT_TRUE(s.OutOfStep());
  // Ample room and a working deflate do not help any more: the state is kept and the call refused.
  EXPECT_EQ(s.Compress(text, room, {}).outcome, DeflateStream::Outcome::kOutOfStep);
}

}  // namespace
