// RRE and CoRRE byte for byte on hand-worked rectangles: background choice, the greedy search's
// choices, the raw fallbacks, CoRRE's tiling, buffer size and adaptive tile size.
#include "morvex/encoders/vncEncodeRRE.h"

#include <gtest/gtest.h>

#include "morvex/encoders/vncEncodeCoRRE.h"
#include "rfb/encodingConstants.h"
#include "tests/unit/morvex/encoders/encoder_test_support.h"

namespace {

using namespace enctest;

Bytes Px32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes U32Bytes(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes Rec16(int x, int y, int w, int h) {
  return {std::uint8_t(x >> 8), std::uint8_t(x), std::uint8_t(y >> 8), std::uint8_t(y),
          std::uint8_t(w >> 8), std::uint8_t(w), std::uint8_t(h >> 8), std::uint8_t(h)};
}

TEST(vncEncodeRRE, SolidRectangleIsCountZeroAndTheBackground) {
  Screen s(kRgb888, 10, 10);
  s.Fill(0, 0, 10, 10, 0x11, 0x22, 0x33);
  vncEncodeRRE enc;
  Prepare(enc, s, kRgb888);
  EXPECT_EQ(Encode(enc, s, {2, 3, 6, 6}), Cat({Header(2, 3, 4, 3, rfb::RREEncoding), U32Bytes(0), Px32(0x112233)}));
  // Translated: big-endian RGB565 red.
  vncEncodeRRE enc565;
  Screen red(kRgb888, 4, 4);
  red.Fill(0, 0, 4, 4, 255, 0, 0);
  Prepare(enc565, red, kRgb565Big);
  EXPECT_EQ(Encode(enc565, red, {0, 0, 4, 4}), Cat({Header(0, 0, 4, 4, rfb::RREEncoding), U32Bytes(0), {0xF8, 0x00}}));
  EXPECT_EQ(enc565.RectCountFor({0, 0, 4, 4}), 1);
}

TEST(vncEncodeRRE, SixteenBitsTakeTheTopLeftPixelAsBackground) {
  Screen s(kRgb565, 6, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) s.SetValue(x, y, 0xFFFF);
  s.SetValue(0, 0, 0x1234);
  vncEncodeRRE enc;
  Prepare(enc, s, kRgb565);
  // (1,0): equal candidates 5 × 4 either way, the vertical is taken; then column 0 below.
  EXPECT_EQ(Encode(enc, s, {0, 0, 6, 4}), Cat({Header(0, 0, 6, 4, rfb::RREEncoding), U32Bytes(2), {0x34, 0x12},
                                               {0xFF, 0xFF}, Rec16(1, 0, 5, 4), {0xFF, 0xFF}, Rec16(0, 1, 1, 3)}));
}

TEST(vncEncodeRRE, EightBitsTakeTheColourThatReachedTheTopCountFirst) {
  // 7, then forty 3s, then thirty-nine 7s: 40 each, 3 got there first.
  Screen s(kBgr233, 10, 8);
  for (int i = 0; i < 80; ++i) s.SetValue(i % 10, i / 10, i >= 1 && i <= 40 ? 3 : 7);
  vncEncodeRRE enc;
  Prepare(enc, s, kBgr233);
  EXPECT_EQ(Encode(enc, s, {0, 0, 10, 8}),
            Cat({Header(0, 0, 10, 8, rfb::RREEncoding), U32Bytes(3), {3}, {7}, Rec16(0, 0, 1, 1), {7},
                 Rec16(1, 4, 9, 4), {7}, Rec16(0, 5, 1, 3)}));
}

TEST(vncEncodeRRE, LShapeTakesTheVerticalCandidateOnEqualAreas) {
  Screen s(kRgb888, 5, 4);
  for (auto [x, y] : {std::pair{1, 1}, {2, 1}, {3, 1}, {1, 2}, {1, 3}}) s.Set(x, y, 0, 0, 0xAA);
  vncEncodeRRE enc;
  Prepare(enc, s, kRgb888);
  EXPECT_EQ(Encode(enc, s, {0, 0, 5, 4}), Cat({Header(0, 0, 5, 4, rfb::RREEncoding), U32Bytes(2), Px32(0),
                                               Px32(0xAA), Rec16(1, 1, 1, 3), Px32(0xAA), Rec16(2, 1, 2, 1)}));
}

TEST(vncEncodeRRE, NoiseAndTinyRectanglesGoRaw) {
  const Screen noise = Screen::Mixed(kRgb888, 40, 40);
  struct Case {
    const char* name;
    rfb::PixelFormat remote;
    rfb::UpdateRect rect;
  };
  // Noise gives up the search; a 1 × 1 rectangle's count and background alone are longer than raw.
  for (const Case& c : {Case{"noise 32", kRgb888, {0, 0, 40, 10}}, Case{"noise 8", kBgr233, {3, 1, 30, 9}},
                        Case{"1x1", kRgb888, {5, 30, 6, 31}}, Case{"2x1 at 8 bits", kBgr233, {5, 30, 7, 31}}}) {
    SCOPED_TRACE(c.name);
    vncEncodeRRE enc;
    Prepare(enc, noise, c.remote);
    const rfb::UpdateRect& r = c.rect;
    EXPECT_EQ(Encode(enc, noise, r),
              Cat({Header(r.x1, r.y1, r.x2 - r.x1, r.y2 - r.y1, rfb::RawEncoding), Translated(noise, c.remote, r)}));
  }
}

TEST(vncEncodeRRE, ResultIsTheDocumentedLengthAndFitsTheBuffer) {
  const Screen s = Screen::Mixed(kRgb888, 64, 64);
  for (const rfb::PixelFormat& pf : {kRgb888, kRgb565, kBgr233}) {
    vncEncodeRRE enc;
    Prepare(enc, s, pf);
    const std::size_t bpp = pf.bitsPerPixel / 8;
    for (const rfb::UpdateRect& r : {rfb::UpdateRect{0, 48, 64, 64}, {0, 16, 64, 48}, {0, 0, 64, 64}, {10, 50, 11, 64}}) {
      const Bytes out = Encode(enc, s, r);
      ASSERT_GE(out.size(), 12u);
      EXPECT_LE(out.size(), enc.BufferSizeFor(r.x2 - r.x1, r.y2 - r.y1));
      if (U32(out, 8) == std::uint32_t(rfb::RREEncoding))
        EXPECT_EQ(out.size(), 16 + bpp + U32(out, 12) * (bpp + 8));
      else
        EXPECT_EQ(out.size(), 12 + r.Area() * bpp);
    }
  }
}

Bytes Rec8(int x, int y, int w, int h) { return {std::uint8_t(x), std::uint8_t(y), std::uint8_t(w), std::uint8_t(h)}; }

TEST(vncEncodeCoRRE, TileWithOneByteCoordinates) {
  Screen s(kRgb888, 5, 4);
  for (auto [x, y] : {std::pair{1, 1}, {2, 1}, {3, 1}, {1, 2}, {1, 3}}) s.Set(x, y, 0, 0, 0xAA);
  vncEncodeCoRRE enc;
  Prepare(enc, s, kRgb888);
  EXPECT_EQ(enc.RectCountFor({0, 0, 5, 4}), 1);
  EXPECT_EQ(Encode(enc, s, {0, 0, 5, 4}), Cat({Header(0, 0, 5, 4, rfb::CoRREEncoding), U32Bytes(2), Px32(0),
                                               Px32(0xAA), Rec8(1, 1, 1, 3), Px32(0xAA), Rec8(2, 1, 2, 1)}));
}

TEST(vncEncodeCoRRE, FiftyByThirtyIsSixTilesBandByBand) {
  Screen s(kRgb888, 60, 40);
  s.Fill(0, 0, 60, 40, 1, 2, 3);
  vncEncodeCoRRE enc;
  Prepare(enc, s, kRgb888);
  const rfb::UpdateRect r{5, 5, 55, 35};
  ASSERT_EQ(enc.RectCountFor(r), 6);
  const Bytes out = Encode(enc, s, r);
  const Bytes tail = Cat({U32Bytes(0), Px32(0x010203)});
  EXPECT_EQ(out, Cat({Header(5, 5, 24, 24, 4), tail, Header(29, 5, 24, 24, 4), tail, Header(53, 5, 2, 24, 4), tail,
                      Header(5, 29, 24, 6, 4), tail, Header(29, 29, 24, 6, 4), tail, Header(53, 29, 2, 6, 4), tail}));
}

TEST(vncEncodeCoRRE, NoiseAsRawTilesFitsTheBufferAtTheSmallestTileSize) {
  const Screen s = Screen::Mixed(kRgb888, 100, 100);
  vncEncodeCoRRE enc;
  Prepare(enc, s, kRgb888);
  const rfb::UpdateRect noise{0, 0, 100, 25};
  const std::size_t size = enc.BufferSizeFor(100, 25);
  enc.SetMaxTileSize(8, 8);
  const int tiles = enc.RectCountFor(noise);
  EXPECT_EQ(tiles, 13 * 4);
  Bytes out(size + 64, 0xEE);
  const std::size_t n = enc.EncodeRect(s.pixels, std::span<std::uint8_t>(out.data(), size), noise);
  EXPECT_EQ(n, std::size_t(tiles) * 12 + 100 * 25 * 4);  // every tile raw
  EXPECT_LE(n, size);
  EXPECT_EQ(Bytes(out.begin() + std::ptrdiff_t(size), out.end()), Bytes(64, 0xEE));
  // Each tile is a raw rectangle of its own with the screen's pixels.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12 + 8 * 8 * 4),
            Cat({Header(0, 0, 8, 8, rfb::RawEncoding), Translated(s, kRgb888, {0, 0, 8, 8})}));
}

TEST(vncEncodeCoRRE, TileSizeSetterWrapsAndStaysInRange) {
  vncEncodeCoRRE enc;
  EXPECT_EQ(enc.MaxTileWidth(), 24);
  EXPECT_EQ(enc.MaxTileHeight(), 24);
  struct Case {
    int in, out;
  };
  for (const Case& c : {Case{300, 44}, Case{255, 255}, Case{256, 8}, Case{3, 8}, Case{511, 255}, Case{100, 100}}) {
    enc.SetMaxTileSize(c.in, c.in);
    EXPECT_EQ(enc.MaxTileWidth(), c.out) << c.in;
    EXPECT_EQ(enc.MaxTileHeight(), c.out) << c.in;
  }
}

TEST(vncEncodeCoRRE, AdaptiveTileSizeAndThresholdStayInTheirRanges) {
  const Screen s = Screen::Mixed(kRgb888, 300, 300);
  vncEncodeCoRRE enc;
  Prepare(enc, s, kRgb888);
  bool changed = false;
  // Alternating flat text and noise drives the size both ways; each round counts then encodes.
  for (int round = 0; round < 600; ++round) {
    const rfb::UpdateRect r = round % 3 == 0 ? rfb::UpdateRect{0, 0, 300, 70} : rfb::UpdateRect{0, 230, 300, 300};
    const int count = enc.RectCountFor(r);
    ASSERT_GE(enc.MaxTileWidth(), 8);
    ASSERT_LE(enc.MaxTileWidth(), 255);
    ASSERT_EQ(enc.MaxTileWidth(), enc.MaxTileHeight());
    ASSERT_GE(enc.Threshold(), 5);
    ASSERT_LE(enc.Threshold(), 95);
    changed = changed || enc.MaxTileWidth() != 24;
    const Bytes out = Encode(enc, s, r);
    // The count agrees with the rectangles written.
    std::size_t at = 0;
    int written = 0;
    while (at < out.size()) {
      const std::size_t w = U16(out, at + 4), h = U16(out, at + 6);
      const std::uint32_t e = U32(out, at + 8);
      at += 12 + (e == 0 ? w * h * 4 : 8 + U32(out, at + 12) * 8);
      ++written;
    }
    ASSERT_EQ(at, out.size());
    ASSERT_EQ(written, count) << round;
  }
  EXPECT_TRUE(changed);
}

}  // namespace
