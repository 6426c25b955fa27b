// Tight's compact length and filters and ZRLE's compact-pixel choice, apart from a connection.
#include <gtest/gtest.h>

#include <vector>

#include "vncviewer/decoders/TightDecoder.h"
#include "vncviewer/decoders/ZrleDecoder.h"

namespace {

using decoders::tight::CompactLength;
using decoders::tight::Filter;
using decoders::tight::FilterKind;

rfb::PixelFormat Format(int bpp, int depth, int rMax, int gMax, int bMax, int rs, int gs, int bs, bool big = false) {
  rfb::PixelFormat f;
  f.bitsPerPixel = std::uint8_t(bpp);
  f.depth = std::uint8_t(depth);
  f.bigEndian = big;
  f.trueColour = 1;
  f.redMax = std::uint16_t(rMax), f.greenMax = std::uint16_t(gMax), f.blueMax = std::uint16_t(bMax);
  f.redShift = std::uint8_t(rs), f.greenShift = std::uint8_t(gs), f.blueShift = std::uint8_t(bs);
  return f;
}

TEST(TightCompactLength, TakesOneToThreeBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t value;
    std::size_t used;
  };
  const Case cases[] = {
      {{0x00}, 0, 1},        {{0x7F}, 127, 1},
      {{0x80, 0x01}, 128, 2}, {{0xFF, 0xFF, 0x01}, 32767, 3},
      {{0xFF, 0xFF, 0xFF}, (1u << 22) - 1, 3},  // the third byte's top bit is a value bit
      {{0x85, 0x03, 0xAA}, 5 + 3 * 128, 2},
  };
  for (const Case& c : cases) {
    std::uint32_t value = 0;
    std::size_t used = 0;
    ASSERT_TRUE(CompactLength(c.bytes.data(), c.bytes.size(), value, used));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(used, c.used);
    // Every shorter prefix asks for more.
    for (std::size_t n = 0; n < c.used; ++n) EXPECT_FALSE(CompactLength(c.bytes.data(), n, value, used)) << n;
  }
}

TEST(TightFilter, PaletteRowsStartOnNewBytesAndIndicesAreChecked) {
  const rfb::PixelFormat pf = Format(32, 24, 255, 255, 255, 16, 8, 0);
  const decoders::FbPixel two[2] = {0x000000, 0xFFFFFF};
  Filter f;
  f.Start(FilterKind::Palette, 10, pf, two, 2);
  EXPECT_EQ(f.BitsPerPixel(), 1);
  EXPECT_EQ(f.RowBytes(), 2u);
  const std::uint8_t rows[] = {0b10000000, 0b01111111, 0b00000000, 0b11000000};
  decoders::FbPixel out[20];
  ASSERT_TRUE(f.Rows(rows, 2, out));
  for (int x = 0; x < 10; ++x) EXPECT_EQ(out[x], x == 0 || x == 9 ? two[1] : two[0]) << x;
  for (int x = 0; x < 10; ++x) EXPECT_EQ(out[10 + x], x >= 8 ? two[1] : two[0]) << x;

  const decoders::FbPixel three[3] = {1, 2, 3};
  f.Start(FilterKind::Palette, 3, pf, three, 3);
  EXPECT_EQ(f.BitsPerPixel(), 8);
  const std::uint8_t good[] = {0, 1, 2}, bad[] = {2, 3, 0};
  EXPECT_TRUE(f.Rows(good, 1, out));
  EXPECT_FALSE(f.Rows(bad, 1, out));
}

TEST(TightFilter, GradientClampsPredictionsToTheComponentRange) {
  // 8 bits: red 3 bits at 0, green 3 at 3, blue 2 at 6.
  const rfb::PixelFormat pf = Format(8, 8, 7, 7, 3, 0, 3, 6);
  Filter f;
  f.Start(FilterKind::Gradient, 2, pf);
  EXPECT_EQ(f.BitsPerPixel(), 8);
  // Row 0: (7,0,0) then stored 0 -> predicted (7,0,0). Row 1: first stored 0 -> above (7,0,0);
  // second: left 7 + above 7 - above-left 7 = 7 -> stored 1 gives (7+1)&7 = 0.
  const std::uint8_t rows[] = {7, 0, 0, 1};
  decoders::FbPixel out[4];
  ASSERT_TRUE(f.Rows(rows, 2, out));
  const decoders::FbPixel red = 0xFF0000, black = 0x000000;
  EXPECT_EQ(out[0], red);
  EXPECT_EQ(out[1], red);
  EXPECT_EQ(out[2], red);
  EXPECT_EQ(out[3], black);
  // Row 0: black, red 7. Row 1: red 7 (from the black above), then left 7 + above 7 - above-left 0
  // = 14, clamped to 7: stored 0 gives red 7 (unclamped it would give 14 & 7 = 6).
  f.Start(FilterKind::Gradient, 2, pf);
  const std::uint8_t clamp[] = {0, 7, 7, 0};
  ASSERT_TRUE(f.Rows(clamp, 2, out));
  EXPECT_EQ(out[3], red) << "prediction 14 clamped to 7, stored 0";
}

TEST(ZrleCompactPixel, FollowsTheFormat) {
  using decoders::zrle::CPixel;
  struct Case {
    const char* name;
    rfb::PixelFormat pf;
    CPixel form;
  };
  const Case cases[] = {
      {"8", Format(8, 8, 7, 7, 3, 0, 3, 6), CPixel::U8},
      {"16", Format(16, 16, 31, 63, 31, 11, 5, 0), CPixel::U16},
      {"24 low", Format(32, 24, 255, 255, 255, 16, 8, 0), CPixel::Low24},
      {"24 high", Format(32, 24, 255, 255, 255, 24, 16, 8), CPixel::High24},
      {"24 low big-endian", Format(32, 24, 255, 255, 255, 16, 8, 0, true), CPixel::High24},
      {"24 high big-endian", Format(32, 24, 255, 255, 255, 24, 16, 8, true), CPixel::Low24},
      {"depth 32", Format(32, 32, 255, 255, 255, 16, 8, 0), CPixel::U32},
      {"spread over four bytes", Format(32, 24, 255, 255, 255, 0, 10, 20), CPixel::U32},
      {"24 bits per pixel", Format(24, 24, 255, 255, 255, 16, 8, 0), CPixel::None},
  };
  for (const Case& c : cases) EXPECT_EQ(decoders::zrle::CPixelFor(c.pf), c.form) << c.name;
  rfb::PixelFormat mapped = Format(32, 24, 255, 255, 255, 16, 8, 0);
  mapped.trueColour = 0;
  EXPECT_EQ(decoders::zrle::CPixelFor(mapped), CPixel::U32);
}

}  // namespace
