// Hextile byte for byte on hand-worked tiles: solid runs, background and foreground carried
// between tiles, the tie rule, coloured subrectangles, the raw fallback and edge tiles.
#include "morvex/encoders/vncEncodeHexT.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "morvex/encoders/HextileTile.h"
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

// Tiles of runs: each row runs of 1 to maxRun pixels in one of `colours` colours, a run repeating
// the pixel above with chance 1/2, so tiles range from few subrectangles to far more than fit.
template <typename Pixel>
std::vector<Pixel> RunTile(std::uint32_t& seed, int w, int h, unsigned colours, unsigned maxRun) {
  std::vector<Pixel> tile(std::size_t(w) * h);
  const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w;) {
      const int run = std::min<int>(w - x, int(1 + next() % maxRun));
      const bool above = y > 0 && next() % 2 == 0;
      const Pixel c = Pixel(0x9E3779B1u * (1 + next() % colours) & 0xFFFFFF);  // no bits outside the channels
      for (int i = 0; i < run; ++i, ++x) tile[std::size_t(y) * w + x] = above ? tile[std::size_t(y - 1) * w + x] : c;
    }
  return tile;
}

// 2 × 2 blocks of an L in one colour and its missing pixel in another: two corners but three
// subrectangles a block, more than a 32-bit tile can carry with only the corners counted.
template <typename Pixel>
std::vector<Pixel> LBlockTile(std::uint32_t& seed, int w, int h) {
  std::vector<Pixel> tile(std::size_t(w) * h);
  for (int by = 0; by < h; by += 2)
    for (int bx = 0; bx < w; bx += 2) {
      seed = seed * 1664525u + 1013904223u;
      const Pixel l = Pixel(seed >> 8 & 0xFFFFFF), dot = Pixel(~seed & 0xFFFFFF);
      for (int y = by; y < std::min(by + 2, h); ++y)
        for (int x = bx; x < std::min(bx + 2, w); ++x) tile[std::size_t(y) * w + x] = x > bx && y == by ? dot : l;
    }
  return tile;
}

// The corner count that lets a tile go raw before the search is a lower bound of what the search
// finds, so it never sends raw a tile the search would have fitted; tiles the search gives up on
// after the bound let them through go raw with their own pixels.
template <typename Pixel>
void CheckCornerBound(const rfb::PixelFormat& pf) {
  std::uint32_t seed = 3;
  int givenUpBySearch = 0, refusedByBound = 0;
  for (int i = 0; i < 3000; ++i) {
    const int w = i % 5 == 0 ? 1 + i % 16 : 16, h = i % 7 == 0 ? 1 + i % 16 : 16;
    const unsigned colours[] = {2, 3, 4, 6, 50, 250};
    std::vector<Pixel> tile =
        i % 10 == 9 ? LBlockTile<Pixel>(seed, w, h) : RunTile<Pixel>(seed, w, h, colours[i % 6], 1 + i / 6 % 4);
    if (i % 10 == 8)  // noise: nearly every pixel a corner of its own
      for (Pixel& p : tile) p = Pixel((seed = seed * 1664525u + 1013904223u) >> 8 & 0xFFFFFF);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(tile.data()),
                                              tile.size() * sizeof(Pixel));
    const hextile::TileColours<Pixel> kind = hextile::ClassifyTileColours<Pixel>(bytes, w, h);
    if (kind.solid) continue;
    std::vector<std::uint8_t> painted(bytes.begin(), bytes.end());
    std::size_t found = 0;
    subrects::Search<Pixel>(painted, w, h, kind.bg, [&](Pixel, int, int, int, int) { return ++found, true; });
    ASSERT_FALSE(hextile::SubrectsAtLeast<Pixel>(bytes, w, h, kind.bg, found + 1)) << "tile " << i;

    const std::size_t raw = bytes.size(), record = kind.mono ? 2 : sizeof(Pixel) + 2;
    std::vector<std::uint8_t> block(bytes.begin(), bytes.end()), out(raw);
    const bool fits = hextile::EncodeTileSubrects<Pixel>(block, w, h, kind.bg, !kind.mono, out) != 0;
    const std::size_t needed = std::min<std::size_t>((raw - 1) / record + 1, 256);
    EXPECT_EQ(fits, 1 + found * record <= raw && found <= 255) << "tile " << i;
    if (fits) continue;
    if (hextile::SubrectsAtLeast<Pixel>(bytes, w, h, kind.bg, needed)) {
      ++refusedByBound;
      continue;
    }
    ++givenUpBySearch;
    // Through the encoder: the tile goes raw, its pixels as they were before the search.
    Screen s(pf, w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) s.SetValue(x, y, std::uint32_t(tile[std::size_t(y) * w + x]));
    EXPECT_EQ(EncodeHex(s, {0, 0, w, h}, pf),
              Cat({Header(0, 0, w, h, rfb::HextileEncoding), {hextile::Raw}, Translated(s, pf, {0, 0, w, h})}))
        << "tile " << i;
  }
  EXPECT_GT(refusedByBound, 0);
  EXPECT_GT(givenUpBySearch, 0);
}

// The colour walk pixel by pixel: colour 1 the first pixel, colour 2 the first other one, a third
// colour stops the count; the background is the one counted more often by then.
template <typename Pixel>
hextile::TileColours<Pixel> WalkColours(const std::vector<Pixel>& tile) {
  hextile::TileColours<Pixel> out;
  const Pixel c1 = tile[0];
  Pixel c2{};
  std::size_t n1 = 0, n2 = 0;
  for (const Pixel p : tile) {
    if (p == c1) {
      ++n1;
    } else if (out.solid) {
      out.solid = false;
      c2 = p;
      ++n2;
    } else if (p == c2) {
      ++n2;
    } else {
      out.mono = false;
      break;
    }
  }
  out.bg = n1 > n2 ? c1 : c2;
  out.fg = n1 > n2 ? c2 : c1;
  return out;
}

// The block-wise classification against the walk: one odd pixel or a third colour at every
// position of tiles of several shapes, and tiles of runs.
template <typename Pixel>
void CheckClassification() {
  std::uint32_t seed = 17;
  for (const auto& [w, h] : {std::pair{16, 16}, {5, 3}, {16, 1}, {1, 1}, {7, 9}, {3, 16}}) {
    const std::size_t n = std::size_t(w) * h;
    std::vector<std::vector<Pixel>> tiles;
    for (std::size_t at = 0; at < n; ++at) {
      std::vector<Pixel> odd(n, Pixel(5));
      odd[at] = Pixel(9);
      tiles.push_back(odd);
      std::vector<Pixel> third(n);
      for (std::size_t i = 0; i < n; ++i) third[i] = Pixel(i % 3 == 0 || i > at + 2 ? 7 : 4);
      third[at] = Pixel(at == 0 ? 7 : 2);
      tiles.push_back(third);
    }
    for (int i = 0; i < 50; ++i) tiles.push_back(RunTile<Pixel>(seed, w, h, 2 + i % 3, 1 + i % 9));
    for (const std::vector<Pixel>& tile : tiles) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(tile.data()), n * sizeof(Pixel));
      const hextile::TileColours<Pixel> got = hextile::ClassifyTileColours<Pixel>(bytes, w, h);
      const hextile::TileColours<Pixel> want = WalkColours(tile);
      ASSERT_EQ(got.solid, want.solid);
      ASSERT_EQ(got.mono, want.mono);
      ASSERT_EQ(got.bg, want.bg);
      if (!want.solid) {
        ASSERT_EQ(got.fg, want.fg);
      }
    }
  }
}

TEST(vncEncodeHexT, TileColoursAsThePixelWalkFindsThem) {
  CheckClassification<std::uint8_t>();
  CheckClassification<std::uint16_t>();
  CheckClassification<std::uint32_t>();
}

// The greedy search written plainly, pixel by pixel and every run to its end: the subrectangles
// in the order found, each painted with bg before the walk goes on.
template <typename Pixel>
std::vector<std::array<int, 5>> PlainSearch(std::vector<Pixel> tile, int w, int h, Pixel bg) {
  std::vector<std::array<int, 5>> found;
  const auto at = [&](int x, int y) -> Pixel& { return tile[std::size_t(y) * w + x]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Pixel c = at(x, y);
      if (c == bg) continue;
      int hx = x, hy = y, vx = x, vy = y;
      bool goesOn = true;
      for (int j = y; j < h && at(x, j) == c; ++j) {
        int i = x;
        while (i + 1 < w && at(i + 1, j) == c) ++i;
        if (j == y) {
          hx = vx = i;
        } else {
          vx = std::min(vx, i);
          if (goesOn && i >= hx) hy = j;
          else goesOn = false;
        }
        vy = j;
      }
      const bool horizontal = (hx - x + 1) * (hy - y + 1) > (vx - x + 1) * (vy - y + 1);
      const int rx = horizontal ? hx : vx, ry = horizontal ? hy : vy;
      found.push_back({int(c), x, y, rx - x + 1, ry - y + 1});
      for (int j = y; j <= ry; ++j)
        for (int i = x; i <= rx; ++i) at(i, j) = bg;
    }
  return found;
}

// The search with its background skipping and bounded row scans finds what the plain walk finds.
template <typename Pixel>
void CheckSearch() {
  std::uint32_t seed = 23;
  for (int n = 0; n < 600; ++n) {
    const int w = n % 4 == 0 ? 1 + n % 37 : 16, h = n % 3 == 0 ? 1 + n % 19 : 16;
    const std::vector<Pixel> tile =
        n % 5 == 4 ? LBlockTile<Pixel>(seed, w, h) : RunTile<Pixel>(seed, w, h, 2 + n % 4, 1 + n % 12);
    const Pixel bg = tile[std::size_t(n) % tile.size()];
    std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(tile.data()),
                                    reinterpret_cast<const std::uint8_t*>(tile.data() + tile.size()));
    std::vector<std::array<int, 5>> got;
    subrects::Search<Pixel>(bytes, w, h, bg, [&](Pixel c, int x, int y, int rw, int rh) {
      got.push_back({int(c), x, y, rw, rh});
      return true;
    });
    ASSERT_EQ(got, PlainSearch<Pixel>(tile, w, h, bg)) << "tile " << n;
  }
}

TEST(vncEncodeHexT, SubrectSearchFindsWhatThePlainWalkFinds) {
  CheckSearch<std::uint8_t>();
  CheckSearch<std::uint16_t>();
  CheckSearch<std::uint32_t>();
}

TEST(vncEncodeHexT, TilesThatCannotFitGoRawWhetherRefusedBeforeOrDuringTheSearch) {
  CheckCornerBound<std::uint8_t>(kBgr233);
  CheckCornerBound<std::uint16_t>(kRgb565);
  CheckCornerBound<std::uint32_t>(kRgb888);
}

}  // namespace
