// The ZlibHex encoder decoded with two inflate streams: the tile forms at their thresholds,
// exact pixels for every kind of content and viewer format, and deflate failures kept in step.
#include "morvex/encoders/vncEncodeZlibHex.h"

#include <gtest/gtest.h>

#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "tests/unit/morvex/encoders/encoder_session.h"
#include "tests/unit/morvex/encoders/screen_content.h"

namespace {

using session::kScreen;
using wire::Bytes;

// Passes the screen anew on each call, so a test can repaint it between rectangles while one
// encoder, and its zlib streams, carry on.
template <typename S>
void Encode(S& s, const rfb::UpdateRect& r, std::span<const std::uint8_t> screen) {
  s.Send([&](VSocket& sock, std::span<std::uint8_t> dest) { return s.enc.EncodeRectByValue(screen, sock, dest, r); });
}

Bytes Screen(int w, int h, const std::function<std::uint32_t(int, int)>& pixel) {
  Bytes out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) oracle::Put(out, pixel(x, y), kScreen);
  return out;
}

// The first tile's subencoding byte, right after the rectangle header.
struct TileCase {
  const char* name;
  int w, h;
  rfb::PixelFormat pf;
  std::function<std::uint32_t(int, int)> pixel;
  std::uint8_t flags;
};

TEST(vncEncodeZlibHex, TileFormsAtTheirThresholds) {
  // 256 pixels that stay different in BGR233: each screen colour is one of its values.
  const auto distinct233 = [](int x, int y) {
    const unsigned i = unsigned(y * 16 + x);
    return content::Rgb((i & 7) * 255 / 7, ((i >> 3) & 7) * 255 / 7, (i >> 6) * 255 / 3);
  };
  // n isolated foreground pixels on a background: one subrectangle each, 1 + 2n bytes.
  const auto isolated = [](int n) {
    // Foreground pixels sit on even columns and rows, so no two touch and none can merge into a
    // larger subrectangle. A 16 × 16 tile holds 8 × 8 = 64 of them; n = 63 drops only the one at
    // 14,14, which takes the data from 129 bytes to 127.
    return [n](int x, int y) {
      const bool fg = x % 2 == 0 && y % 2 == 0 && (y / 2) * 8 + x / 2 < n;
      return fg ? 0x00FF0000u : 0x000000FFu;
    };
  };
  const TileCase cases[] = {
      {"256 colours at 8 bits", 16, 16, session::kBgr233, distinct233, vncEncodeZlibHex::kZlibRaw},
      {"4x4 of 16 colours at 32 bits", 4, 4, kScreen, [](int x, int y) { return std::uint32_t(y * 4 + x) * 0x0F0F0F; },
       0x01},
      {"subrectangles of 129 bytes", 16, 16, kScreen, isolated(64), 0x02 | 0x04 | 0x08 | vncEncodeZlibHex::kZlibHex},
      {"subrectangles of 127 bytes", 16, 16, kScreen, isolated(63), 0x02 | 0x04 | 0x08},
      {"solid", 16, 16, kScreen, [](int, int) { return 0x00123456u; }, 0x02},
  };
  for (const TileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes screen = Screen(c.w, c.h, c.pixel);
    session::Session<vncEncodeZlibHex> s(c.w, c.h, c.pf);
    EXPECT_EQ(s.enc.RectCountFor({0, 0, c.w, c.h}), 0);
    Encode(s, {0, 0, c.w, c.h}, screen);
    const Bytes& out = s.Finish();
    ASSERT_GT(out.size(), 12u);
    // The header is four 16-bit coordinates and a 32-bit encoding, 12 bytes, so index 12 is the
    // first tile byte; the size check above keeps this read in bounds.
    EXPECT_EQ(out[12], c.flags);
    wire::Decoder d(c.w, c.h, c.pf.bitsPerPixel / 8);
    d.Decode(out);
    EXPECT_EQ(d.fb, session::Expected(screen, c.pf));
  }
}

TEST(vncEncodeZlibHex, ContentDecodesExactlyInEveryFormat) {
  constexpr int kW = 200, kH = 120;
  for (const auto& f : session::kFormats)
    for (content::Kind kind : content::kAllKinds) {
      SCOPED_TRACE(std::string(f.name) + " " + content::Name(kind));
      Bytes screen = content::Picture(kind, kW, kH);
      session::Session<vncEncodeZlibHex> s(kW, kH, f.pf);
      Encode(s, {0, 0, kW, kH}, screen);
      // These reach partial tiles: 50 × 40 leaves edges of 2 and 8 pixels, then come a single
      // bottom row, one corner pixel and a strip 4 rows high.
      const rfb::UpdateRect changes[] = {{30, 20, 80, 60}, {0, 119, 200, 120}, {199, 0, 200, 1}, {5, 5, 40, 9}};
      std::uint32_t seed = 1;
      for (const auto& c : changes) {
        content::Repaint(screen, kind, kW, kH, c.x1, c.y1, c.x2 - c.x1, c.y2 - c.y1, seed++);
        Encode(s, c, screen);
      }
      // One decoder takes the whole output in order, because inflate state carries over from one
      // rectangle to the next.
      wire::Decoder d(kW, kH, f.pf.bitsPerPixel / 8);
      d.Decode(s.Finish());
      EXPECT_EQ(d.fb, session::Expected(screen, f.pf));
      for (const auto& r : d.rects) EXPECT_EQ(r.encoding, rfb::ZlibHexEncoding);
    }
}

class FailingDeflate : public vncEncodeZlibHex {
 public:
  // The count runs over all Deflate calls of the encoder, so just one call fails and later ones
  // work again.
  int calls = 0, failAt = 2;
  bool advanceFirst = false;

 protected:
  int Deflate(z_stream& stream, int flush) override {
    if (++calls != failAt) return vncEncodeZlibHex::Deflate(stream, flush);
    // Real deflate consumes input and moves the stream on before the error is reported, which the
    // viewer's inflate could not follow.
    if (advanceFirst) vncEncodeZlibHex::Deflate(stream, flush);
    return Z_STREAM_ERROR;
  }
};

TEST(vncEncodeZlibHex, DeflateFailureWithoutProgressSendsTheTileUncompressed) {
  socktest::LogCapture log;
  const Bytes screen = content::Picture(content::Kind::kNoise, 64, 32);
  session::Session<FailingDeflate> s(64, 32, kScreen);
  Encode(s, {0, 0, 64, 32}, screen);
  wire::Decoder d(64, 32, 4);
  const Bytes& out = s.Finish();
  d.Decode(out);
  EXPECT_EQ(d.fb, screen);
  // The first tile is compressed by call 1, so the failure hits a stream already in use.
  EXPECT_EQ(out[12], vncEncodeZlibHex::kZlibRaw);
  EXPECT_TRUE(log.Contains("deflate returned error:-2:"));
  EXPECT_TRUE(log.Contains("calling deflateInit2 with zlib level:6"));
}

TEST(vncEncodeZlibHex, DeflateFailureAfterProgressEndsTheSession) {
  const Bytes screen = content::Picture(content::Kind::kNoise, 64, 32);
  session::Session<FailingDeflate> s(64, 32, kScreen);
  s.enc.advanceFirst = true;
  EXPECT_THROW(Encode(s, {0, 0, 64, 32}, screen), rdr::Exception);
  // Deflate would succeed by now, so this throw shows that the encoder remembers the earlier
  // failure.
  EXPECT_THROW(Encode(s, {0, 0, 64, 32}, screen), rdr::Exception);
  // Only the headers went out; no tile the viewer cannot inflate.
  const Bytes& out = s.Finish();
  // Two attempts leave at most one 12-byte header each.
  EXPECT_LE(out.size(), 24u);
}

}  // namespace
