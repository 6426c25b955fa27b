// Hextile byte for byte on hand-worked tiles: solid runs, background and foreground carried
// between tiles, the tie rule, coloured subrectangles, the raw fallback and edge tiles.
#include "morvex/encoders/vncEncodeHexT.h"

#include <gtest/gtest.h>

#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "tests/unit/morvex/encoders/encoder_test_support.h"

namespace {

using namespace enctest;

Bytes Px32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

Bytes EncodeHex(const Screen& s, const rfb::UpdateRect& r, const rfb::PixelFormat& remote) {
  vncEncodeHexT enc;
  Prepare(enc, s, remote);
  EXPECT_EQ(enc.RectCountFor(r), 1);
  return Encode(enc, s, r);
}

TEST(vncEncodeHexT, SolidTilesSendTheirBackgroundOnlyWhenItChanges) {
  Screen s(kRgb888, 64, 16);
  s.Fill(0, 0, 32, 16, 0, 0, 0x40);
  s.Fill(32, 0, 48, 16, 0, 0, 0x41);
  s.Fill(48, 0, 64, 16, 0, 0, 0x41);
  EXPECT_EQ(EncodeHex(s, {0, 0, 64, 16}, kRgb888),
            Cat({Header(0, 0, 64, 16, rfb::HextileEncoding), {0x02}, Px32(0x40), {0x00}, {0x02}, Px32(0x41), {0x00}}));
}

TEST(vncEncodeHexT, TieOfTwoColoursMakesTheSecondTheBackground) {
  Screen s(kRgb888, 16, 16);
  s.Fill(0, 0, 16, 8, 0, 0, 0);
  s.Fill(0, 8, 16, 16, 255, 255, 255);
  // Black, met first, is the foreground: one 16 × 8 subrectangle at the top.
  EXPECT_EQ(EncodeHex(s, {0, 0, 16, 16}, kRgb888),
            Cat({Header(0, 0, 16, 16, 5), {0x0E}, Px32(0xFFFFFF), Px32(0), {1, 0x00, 0xF7}}));
}

TEST(vncEncodeHexT, CheckerboardStaysSubrectsAndManyColoursGoRaw) {
  Screen board(kRgb888, 16, 16), colours(kRgb888, 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      board.SetValue(x, y, (x + y) % 2 ? 0x00FF00 : 0x0000FF);
      colours.SetValue(x, y, std::uint32_t(y * 16 + x) * 0x010101);
    }
  const Bytes b = EncodeHex(board, {0, 0, 16, 16}, kRgb888);
  ASSERT_EQ(b.size(), 12u + 1 + 4 + 4 + 257);
  EXPECT_EQ(b[12], 0x0E);
  EXPECT_EQ(b[21], 128);  // one-pixel subrectangles in foreground colour
  EXPECT_EQ(Bytes(b.begin() + 22, b.begin() + 26), (Bytes{0x00, 0x00, 0x20, 0x00}));

  const Bytes c = EncodeHex(colours, {0, 0, 16, 16}, kRgb888);
  EXPECT_EQ(c, Cat({Header(0, 0, 16, 16, 5), {0x01}, Translated(colours, kRgb888, {0, 0, 16, 16})}));
}

TEST(vncEncodeHexT, ColouredSubrectsAtEightBits) {
  Screen s(kBgr233, 4, 2);
  const int values[2][4] = {{1, 1, 2, 2}, {1, 1, 3, 3}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) s.SetValue(x, y, std::uint32_t(values[y][x]));
  EXPECT_EQ(EncodeHex(s, {0, 0, 4, 2}, kBgr233),
            Cat({Header(0, 0, 4, 2, 5), {0x1A, 1}, {2, 2, 0x20, 0x10, 3, 0x21, 0x10}}));
}

TEST(vncEncodeHexT, RawTileForgetsBackgroundAndForeground) {
  Screen s(kRgb888, 64, 16);
  s.Fill(0, 0, 16, 16, 0, 0, 0x40);
  for (int y = 0; y < 16; ++y)
    for (int x = 16; x < 32; ++x) s.SetValue(x, y, (std::uint32_t(y * 16 + x) * 0x030507) & 0xFFFFFF);
  s.Fill(32, 0, 48, 16, 0, 0, 0x40);
  s.Fill(48, 0, 64, 16, 0, 0, 0x40);
  s.SetValue(50, 3, 0x99);  // two colours: foreground given
  EXPECT_EQ(EncodeHex(s, {0, 0, 64, 16}, kRgb888),
            Cat({Header(0, 0, 64, 16, 5), {0x02}, Px32(0x40), {0x01}, Translated(s, kRgb888, {16, 0, 32, 16}), {0x02},
                 Px32(0x40), {0x0C}, Px32(0x99), {1, 0x23, 0x00}}));
}

TEST(vncEncodeHexT, EdgeTilesAreTheRestOfTheRectangle) {
  Screen s(kRgb888, 20, 20);
  s.Fill(0, 0, 20, 20, 9, 9, 9);
  s.Set(16, 0, 1, 1, 1);   // tile 2 (1 × 16) at its top
  s.Set(3, 16, 2, 2, 2);   // tile 3 (16 × 1)
  s.Set(16, 16, 3, 3, 3);  // tile 4 (1 × 1) solid in another colour
  const std::uint32_t grey = 0x090909;
  EXPECT_EQ(EncodeHex(s, {0, 0, 17, 17}, kRgb888),
            Cat({Header(0, 0, 17, 17, 5), {0x02}, Px32(grey), {0x0C}, Px32(0x010101), {1, 0x00, 0x00}, {0x0C},
                 Px32(0x020202), {1, 0x30, 0x00}, {0x02}, Px32(0x030303)}));
}

TEST(vncEncodeHexT, MixedScreenFitsItsBufferInEveryFormat) {
  const Screen s = Screen::Mixed(kRgb888, 100, 80);
  for (const rfb::PixelFormat& pf : {kRgb888, kRgb565, kRgb565Big, kBgr233}) {
    vncEncodeHexT enc;
    Prepare(enc, s, pf);
    for (const rfb::UpdateRect& r : {rfb::UpdateRect{0, 0, 100, 80}, {0, 0, 100, 20}, {7, 61, 93, 79}}) {
      Bytes out(enc.BufferSizeFor(r.x2 - r.x1, r.y2 - r.y1) + 16, 0xEE);
      const std::size_t size = out.size() - 16;
      const std::size_t n = enc.EncodeRect(s.pixels, std::span<std::uint8_t>(out.data(), size), r);
      EXPECT_LE(n, size);
      EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0xEE));
    }
  }
}

TEST(vncEncodeHexT, RectangleOutsideTheScreenIsRefused) {
  const Screen s = Screen::Mixed(kRgb888, 32, 32);
  vncEncodeHexT enc;
  Prepare(enc, s, kRgb888);
  Bytes out(enc.BufferSizeFor(32, 40));
  EXPECT_THROW(enc.EncodeRect(s.pixels, out, {0, 0, 32, 40}), rdr::Exception);
  Bytes small(40);
  EXPECT_THROW(enc.EncodeRect(s.pixels, small, {0, 0, 16, 16}), rdr::Exception);
}

}  // namespace
