// Stretched copies against independent references, and the constant-alpha blend's arithmetic.
#include "win/gdi/Stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "tests/unit/win/gdi/DrawTestSupport.h"
#include "win/gdi/DcAttributes.h"

namespace {

using namespace drawtest;

// The fixed seed makes each run draw the same pattern. Tests read the source back through At, so
// they depend on the pixels stored and not on the numbers drawn.
void Noise(Canvas& c, unsigned seed) {
  std::mt19937 random(seed);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      SetPixel(c.dc.get(), x, y, RGB(BYTE(random()), BYTE(random()), BYTE(random())));
}

TEST(StretchBlt, HalftoneHalvingAveragesEachTwoByTwoBlock) {
  Canvas source(Kind::BottomUp32, 16, 12), dest(Kind::TopDown32, 8, 6);
  Noise(source, 7);
  // The call returns the mode it replaces, which also checks that a fresh DC starts with
  // BLACKONWHITE.
  EXPECT_EQ(SetStretchBltMode(dest.dc.get(), HALFTONE), BLACKONWHITE);
  ASSERT_TRUE(StretchBlt(dest.dc.get(), 0, 0, 8, 6, source.dc.get(), 0, 0, 16, 12, SRCCOPY));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const COLORREF got = dest.At(x, y);
      // The shifts pick the red, green and blue bytes out of a COLORREF, so each channel is
      // averaged on its own.
      for (int shift : {0, 8, 16}) {
        double sum = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) sum += (source.At(2 * x + dx, 2 * y + dy) >> shift) & 0xFF;
        // Destination pixel (x, y) covers the four source pixels from (2x, 2y). The tolerance
        // leaves the rounding open: values 10, 20, 30 and 41 average 25.25, and both 25 and 26
        // pass.
        EXPECT_NEAR(double((got >> shift) & 0xFF), sum / 4, 1.0) << x << "," << y << " channel " << shift;
      }
    }
}

TEST(StretchBlt, HalftoneOfAnyRatioKeepsAFlatAreaFlatAndAGradientInOrder) {
  Canvas source(Kind::TopDown32, 10, 1), dest(Kind::TopDown32, 7, 3);
  // Red climbs from 0 to 225 in steps of 25, which fits a byte, while green and blue stay at 90 to
  // serve as the flat area.
  for (int x = 0; x < 10; ++x) SetPixel(source.dc.get(), x, 0, RGB(BYTE(x * 25), 90, 90));
  SetStretchBltMode(dest.dc.get(), HALFTONE);
  ASSERT_TRUE(StretchBlt(dest.dc.get(), 0, 0, 7, 3, source.dc.get(), 0, 0, 10, 1, SRCCOPY));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) {
      EXPECT_EQ(GetGValue(dest.At(x, y)), 90);
      // The source has a single row, so all three destination rows must be equal.
      EXPECT_EQ(dest.At(x, y), dest.At(x, 0));
      if (x > 0) {
        // Each destination column spans 10/7 source columns, so neighbours share source pixels,
        // yet their averages must still rise strictly.
        EXPECT_GT(GetRValue(dest.At(x, y)), GetRValue(dest.At(x - 1, y)));
      }
    }
}

TEST(StretchBlt, NearestPixelDoublingRepeatsEachPixelAndClipsTheDestination) {
  Canvas source(Kind::Rgb565, 5, 4), dest(Kind::BottomUp24, 8, 8);
  Noise(source, 3);
  SetStretchBltMode(dest.dc.get(), COLORONCOLOR);
  ASSERT_TRUE(StretchBlt(dest.dc.get(), -2, 0, 10, 8, source.dc.get(), 0, 0, 5, 4, SRCCOPY));
  // Every source pixel is two wide and the copy starts at column -2, so source column 0 is clipped
  // away. Destination column 0 shows source column 1, and column 7 shows column 4. Clipping must
  // not change the scale.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dest.At(x, y), source.At((x + 2) / 2, y / 2)) << x << "," << y;
  // A source area outside its bitmap is refused.
  EXPECT_FALSE(StretchBlt(dest.dc.get(), 0, 0, 4, 4, source.dc.get(), 3, 0, 5, 4, SRCCOPY));
  // A destination without width is refused too, not treated as an empty success.
  EXPECT_FALSE(StretchBlt(dest.dc.get(), 0, 0, 0, 4, source.dc.get(), 0, 0, 5, 4, SRCCOPY));
}

TEST(AlphaBlend, ConstantAlphaMixesEveryChannelValueExactly) {
  // Source row: every value 0..255 in red, its complement in blue; three destination rows.
  Canvas source(Kind::TopDown32, 256, 1), dest(Kind::BottomUp32, 256, 3);
  // There is one background for each destination row: black, white and a value in between.
  const BYTE backgrounds[] = {0, 255, 37};
  for (int x = 0; x < 256; ++x) {
    SetPixel(source.dc.get(), x, 0, RGB(BYTE(x), 200, BYTE(255 - x)));
    for (int y = 0; y < 3; ++y) SetPixel(dest.dc.get(), x, y, RGB(backgrounds[y], backgrounds[y], backgrounds[y]));
  }
  for (BYTE alpha : {BYTE{128}, BYTE{0}, BYTE{255}, BYTE{77}}) {
    // Blending overwrites its destination, so each alpha starts from a fresh copy and dest stays
    // untouched as the pattern.
    Canvas d(Kind::BottomUp32, 256, 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 256; ++x) SetPixel(d.dc.get(), x, y, dest.At(x, y));
    BLENDFUNCTION blend;
    blend.SourceConstantAlpha = alpha;
    // The single source row is stretched over three rows, so every source value meets every
    // background in one call.
    ASSERT_TRUE(AlphaBlend(d.dc.get(), 0, 0, 256, 3, source.dc.get(), 0, 0, 256, 1, blend));
    // The reference rounds to the nearest integer. For source 200, background 37 and alpha 77 it
    // is (15400 + 6586) / 255 = 86.2, so 86, and no tolerance is allowed.
    auto mix = [alpha](int s, int b) { return std::lround((s * alpha + b * (255.0 - alpha)) / 255.0); };
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 256; ++x) {
        const COLORREF got = d.At(x, y);
        ASSERT_EQ(GetRValue(got), mix(x, backgrounds[y])) << "alpha " << int(alpha) << " x " << x << " y " << y;
        ASSERT_EQ(GetGValue(got), mix(200, backgrounds[y]));
        ASSERT_EQ(GetBValue(got), mix(255 - x, backgrounds[y]));
      }
  }
  BLENDFUNCTION half;
  half.SourceConstantAlpha = 128;
  Canvas one(Kind::TopDown32, 1, 1), white(Kind::TopDown32, 1, 1);
  SetPixel(one.dc.get(), 0, 0, kBlack);
  ASSERT_TRUE(AlphaBlend(white.dc.get(), 0, 0, 1, 1, one.dc.get(), 0, 0, 1, 1, half));
  EXPECT_EQ(white.At(0, 0), RGB(127, 127, 127)) << "black at 128 over white";
  // An operation other than AC_SRC_OVER, which is 0, is refused.
  half.BlendOp = 1;
  EXPECT_FALSE(AlphaBlend(white.dc.get(), 0, 0, 1, 1, one.dc.get(), 0, 0, 1, 1, half));
}

}  // namespace
