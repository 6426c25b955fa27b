// The Tight encoder: every form byte by byte where the format fixes the bytes, decoded by the
// test's own decoder elsewhere, the gradient filter against a computation of its own, the piece
// and count rules, the palette order, JPEG failures and a deflate that cannot complete.
#include "morvex/encoders/vncEncodeTight.h"

#include <jpeglib.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "morvex/encoders/TightJpeg.h"
#include "morvex/encoders/TightPalette.h"
#include "morvex/encoders/vncEncodeTightParams.h"
#include "morvex/encoders/vncEncodeTightPixels.h"
#include "rdr/Exception.h"
#include "tests/unit/morvex/encoders/encoder_capture.h"
#include "tests/unit/morvex/encoders/rfb_decoders.h"
#include "tests/unit/morvex/encoders/screen_content.h"
#include "tests/unit/morvex/encoders/smooth_picture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using rfb::PixelFormat;

constexpr PixelFormat kScreen = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
constexpr PixelFormat kPacked = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};         // 3-byte pixels
constexpr PixelFormat kDepth32 = {32, 32, 0, 1, 255, 255, 255, 16, 8, 0};        // 4-byte pixels
constexpr PixelFormat kPackedBig = {32, 24, 1, 1, 255, 255, 255, 0, 8, 16};      // 3-byte, other order
constexpr PixelFormat kBgrPacked = {32, 24, 0, 1, 255, 255, 255, 0, 8, 16};     // libvncclient's
constexpr PixelFormat kRgb565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
constexpr PixelFormat kRgb565Big = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0};
constexpr PixelFormat kBgr233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};

Bytes Header(int x, int y, int w, int h, std::int32_t enc) {
  const auto e = std::uint32_t(enc);
  return {std::uint8_t(x >> 8), std::uint8_t(x), std::uint8_t(y >> 8), std::uint8_t(y),
          std::uint8_t(w >> 8), std::uint8_t(w), std::uint8_t(h >> 8), std::uint8_t(h),
          std::uint8_t(e >> 24), std::uint8_t(e >> 16), std::uint8_t(e >> 8), std::uint8_t(e)};
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A screen, an encoder for one viewer format and what the encoder sent.
struct Session {
  Session(int width, int height, const PixelFormat& viewer, Bytes pixels) : w(width), h(height), screen(std::move(pixels)) {
    enc.UseLocalFormat(kScreen, w);
    EXPECT_TRUE(enc.UseRemoteFormat(viewer));
    dest.resize(enc.BufferSizeFor(w, h));
    fb = decode::Framebuffer(w, h, enc.TranslatedFormat());
  }

  // Encodes rect; returns what went to the socket followed by what was left in dest.
  Bytes Encode(const rfb::UpdateRect& rect) {
    const std::size_t n = enc.EncodeRectByValue(screen, sock.Socket(), dest, rect);
    return sock.Take({dest.data(), n});
  }

  // The viewer's framebuffer after decoding bytes of `rects` rectangles (0 for an open count).
  void Decode(Bytes bytes, int rects) {
    if (rects == 0) bytes = Cat(bytes, Header(0, 0, 0, 0, -224));  // the update's LastRect
    decode::Reader r(bytes);
    tight.DecodeRects(r, rects == 0 ? 0xFFFF : rects, fb);
    EXPECT_EQ(r.Left(), 0u);
  }

  // The screen as the viewer's pixels (what a raw rectangle would carry).
  Bytes Translated() {
    vncEncoder raw;
    raw.UseLocalFormat(kScreen, w);
    raw.UseRemoteFormat(enc.RemoteFormat());
    Bytes out(std::size_t(w) * h * (raw.TranslatedFormat().bitsPerPixel / 8));
    EXPECT_TRUE(raw.TranslatePixels(screen, out, {0, 0, w, h}));
    return out;
  }

  int w, h;
  Bytes screen;
  vncEncodeTight enc;
  Bytes dest;
  capture::CaptureSocket sock;
  decode::TightDecoder tight;
  decode::Framebuffer fb{0, 0, {}};  // in the viewer's format once the encoder has it
};

Bytes Solid(int w, int h, std::uint32_t colour) {
  Bytes out;
  for (int i = 0; i < w * h; ++i)
    for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(colour >> (8 * b)));
  return out;
}

void SetPixel(Bytes& screen, int w, int x, int y, std::uint32_t colour) {
  for (int b = 0; b < 4; ++b) screen[(std::size_t(y) * w + x) * 4 + b] = std::uint8_t(colour >> (8 * b));
}

TEST(vncEncodeTightForms, SolidRectangleWithLastRectIsOneFill) {
  struct Case {
    const char* name;
    PixelFormat viewer;
    Bytes pixel;  // of colour 0x123456
  };
  const Case cases[] = {
      {"depth 24, maxima 255: 3 bytes", kPacked, {0x12, 0x34, 0x56}},
      {"depth 24, other byte order: 3 bytes", kPackedBig, {0x12, 0x34, 0x56}},
      {"depth 32: the whole pixel", kDepth32, {0x56, 0x34, 0x12, 0x00}},
      {"16 bits: as translated", kRgb565, {}},
      {"8 bits: as translated", kBgr233, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(1000, 1000, c.viewer, Solid(1000, 1000, 0x123456));
    s.enc.EnableLastRect(true);
    EXPECT_EQ(s.enc.RectCountFor({0, 0, 1000, 1000}), 0);
    const std::size_t left = s.enc.EncodeRectByValue(s.screen, s.sock.Socket(), s.dest, {0, 0, 1000, 1000});
    EXPECT_EQ(left, 0u);
    Bytes pixel = c.pixel;
    if (pixel.empty()) {
      const Bytes t = s.Translated();
      pixel.assign(t.begin(), t.begin() + c.viewer.bitsPerPixel / 8);
    }
    EXPECT_EQ(s.sock.Take(), Cat(Cat(Header(0, 0, 1000, 1000, 7), {0x80}), pixel));
  }
}

TEST(vncEncodeTightForms, TwoColoursAreABitmapInStreamOne) {
  // 20 × 12: colour A with a diagonal of B; the larger count is the background.
  constexpr int kW = 20, kH = 12;
  Bytes screen = Solid(kW, kH, 0x0000FF);
  for (int i = 0; i < kH; ++i) SetPixel(screen, kW, i, i, 0xFF0000);
  Session s(kW, kH, kPacked, screen);
  const Bytes out = s.Encode({0, 0, kW, kH});
  const Bytes head = Cat(Header(0, 0, kW, kH, 7), {0x50, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00});
  ASSERT_GT(out.size(), head.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + long(head.size())), head);
  // The bitmap: 3 bytes a row, a set bit where the diagonal is.
  Bytes bitmap(3 * kH, 0);
  for (int i = 0; i < kH; ++i) bitmap[std::size_t(i) * 3 + i / 8] |= std::uint8_t(0x80 >> (i % 8));
  decode::Reader r(out);
  r.Take(head.size());
  const std::size_t len = s.tight.CompactLength(r);
  decode::Inflater inf;
  EXPECT_EQ(inf.Inflate(r.Take(len), len, bitmap.size()), bitmap);
  EXPECT_EQ(r.Left(), 0u);
}

TEST(vncEncodeTightForms, ShortDataGoesWithoutLength) {
  // 8 × 11 in two colours: 11 bitmap bytes, below the 12 that are compressed.
  Bytes screen = Solid(8, 11, 0xFFFFFF);
  SetPixel(screen, 8, 0, 0, 0x000000);
  Session s(8, 11, kPacked, screen);
  const Bytes out = s.Encode({0, 0, 8, 11});
  Bytes expected = Cat(Header(0, 0, 8, 11, 7), {0x50, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80});
  expected.resize(expected.size() + 10, 0);
  EXPECT_EQ(out, expected);
}

TEST(vncEncodeTightForms, PaletteChoiceFollowsTheLevel) {
  // Level 9, 200 × 100 of 170 colours: at most 20000 / 96 = 208 colours, so indexed.
  constexpr int kW = 200, kH = 100;
  Bytes screen(std::size_t(kW) * kH * 4);
  for (int i = 0; i < kW * kH; ++i) {
    const std::uint32_t c = content::Hash(std::uint32_t(i)) % 170;
    SetPixel(screen, kW, i % kW, i / kW, c * 0x010305);
  }
  Session s(kW, kH, kPacked, screen);
  s.enc.ChooseCompressLevel(9);
  const Bytes out = s.Encode({0, 0, kW, kH});
  ASSERT_GT(out.size(), 15u);
  EXPECT_EQ(out[12], 0x60);
  EXPECT_EQ(out[13], 0x01);
  EXPECT_EQ(out[14], 169);
  s.Decode(out, 1);
  EXPECT_EQ(s.tight.stats.indexed, 1);
  EXPECT_EQ(s.fb.pixels, s.Translated());

  // Level 6: at most 20000 / 48 = 416 colours, still indexed; level 1 (divisor 8) too. A 3 × 3
  // two-colour piece at level 6 (9 / 48 = 0 colours allowed, below the minimum of 16) is full colour.
  Bytes small = Solid(3, 3, 0x000000);
  SetPixel(small, 3, 1, 1, 0xFFFFFF);
  Session t(3, 3, kPacked, small);
  const Bytes tout = t.Encode({0, 0, 3, 3});
  EXPECT_EQ(tout[12], 0x00);
  t.Decode(tout, 1);
  EXPECT_EQ(t.tight.stats.full, 1);
  EXPECT_EQ(t.fb.pixels, t.Translated());
}

// Indexed pieces take their indices from the palette's runs: decoded, every picture equals the
// screen in the viewer's format (the palette's colours are distinct, so the indices are the only
// ones that decode so), for odd sizes, single rows and columns, 16- and 32-bit, both byte orders.
TEST(vncEncodeTightForms, IndexedPiecesDecodeToTheScreenInEveryFormat) {
  struct Case {
    const char* name;
    int w, h;
    PixelFormat viewer;
    unsigned colours, runLength;
  };
  const Case cases[] = {
      {"runs, 32 bits", 203, 37, kDepth32, 9, 5},
      {"noise of many colours, packed", 61, 29, kPacked, 200, 1},
      {"one row", 251, 1, kPacked, 17, 3},
      {"one column", 1, 157, kDepth32, 12, 2},
      {"16 bits", 77, 45, kRgb565, 40, 4},
      {"16 bits big-endian", 77, 45, kRgb565Big, 40, 4},
      {"packed, other byte order", 99, 23, kPackedBig, 30, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes screen(std::size_t(c.w) * c.h * 4);
    for (int i = 0; i < c.w * c.h; ++i) {
      // Colours that stay distinct in 16 bits: steps of 8 in red and blue.
      const std::uint32_t k = content::Hash(std::uint32_t(i / int(c.runLength))) % c.colours;
      SetPixel(screen, c.w, i % c.w, i / c.w, (k % 32) << 19 | (k / 32) << 11 | (k % 8) << 3);
    }
    Session s(c.w, c.h, c.viewer, screen);
    s.enc.ChooseCompressLevel(1);  // a palette of up to an eighth of the pixels
    const int rects = s.enc.RectCountFor({0, 0, c.w, c.h});
    const Bytes out = s.Encode({0, 0, c.w, c.h});
    s.Decode(out, rects);
    EXPECT_GE(s.tight.stats.indexed, 1);
    EXPECT_EQ(s.fb.pixels, s.Translated());
  }
}

TEST(vncEncodeTightForms, EightBitViewersGetOnlyFillTwoColourAndFullColour) {
  constexpr int kW = 160, kH = 120;
  for (const content::Kind kind : content::kAllKinds) {
    SCOPED_TRACE(content::Name(kind));
    Session s(kW, kH, kBgr233, content::Picture(kind, kW, kH));
    s.enc.ChooseQualityLevel(1);
    s.enc.ChooseCompressLevel(9);
    s.Decode(s.Encode({0, 0, kW, kH}), s.enc.RectCountFor({0, 0, kW, kH}));
    EXPECT_EQ(s.tight.stats.jpeg + s.tight.stats.gradient + s.tight.stats.indexed, 0);
    EXPECT_EQ(s.fb.pixels, s.Translated());
  }
}

// The gradient filter, computed here from its definition over the viewer's channels.
Bytes ExpectedGradient(const Bytes& pixels, const PixelFormat& pf, int w, int h) {
  const bool packed = pf.depth == 24 && pf.bitsPerPixel == 32;
  const unsigned bpp = pf.bitsPerPixel / 8;
  const unsigned max[3] = {pf.redMax, pf.greenMax, pf.blueMax};
  const unsigned shift[3] = {pf.redShift, pf.greenShift, pf.blueShift};
  const auto channel = [&](int x, int y, int k) -> int {
    if (x < 0 || y < 0) return 0;
    const std::uint32_t v = decode::ReadPixel(&pixels[(std::size_t(y) * w + x) * bpp], pf);
    return int((v >> shift[k]) & max[k]);
  };
  Bytes out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t v = 0;
      for (int k = 0; k < 3; ++k) {
        int pred = channel(x - 1, y, k) + channel(x, y - 1, k) - channel(x - 1, y - 1, k);
        pred = std::max(0, std::min(pred, int(max[k])));
        const std::uint32_t d = std::uint32_t(channel(x, y, k) - pred) & max[k];
        if (packed) out.push_back(std::uint8_t(d));
        v |= d << shift[k];
      }
      if (!packed)
        for (unsigned b = 0; b < bpp; ++b) out.push_back(std::uint8_t(v >> (8 * (pf.bigEndian ? bpp - 1 - b : b))));
    }
  return out;
}

TEST(vncEncodeTightForms, SmoothPiecesWithoutQualityAreGradientFiltered) {
  constexpr int kW = 128, kH = 64;
  for (const PixelFormat& pf : {kPacked, kPackedBig, kBgrPacked, kRgb565, kRgb565Big, kDepth32}) {
    SCOPED_TRACE(testing::Message() << "depth " << int(pf.depth) << ", red at " << int(pf.redShift) << ", big "
                                    << int(pf.bigEndian));
    Session s(kW, kH, pf, smooth::Picture(kW, kH, pf.greenMax));
    s.enc.ChooseCompressLevel(9);
    const Bytes out = s.Encode({0, 0, kW, kH});
    ASSERT_GT(out.size(), 16u);
    EXPECT_EQ(out[12], 0x70);
    EXPECT_EQ(out[13], 0x02);
    decode::Reader r(out);
    r.Take(14);
    const std::size_t len = s.tight.CompactLength(r);
    const Bytes expected = ExpectedGradient(s.Translated(), s.enc.TranslatedFormat(), kW, kH);
    decode::Inflater inf;
    EXPECT_EQ(inf.Inflate(r.Take(len), len, expected.size()), expected);

    s.Decode(out, 1);
    EXPECT_EQ(s.fb.pixels, s.Translated());
  }
}

TEST(vncEncodeTightForms, GradientNeedsALevelThatAllowsIt) {
  // Levels 0 to 4 have a threshold of 0: a smooth piece goes full colour.
  constexpr int kW = 128, kH = 128;
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE(level);
    Session s(kW, kH, kRgb565, smooth::Picture(kW, kH, kRgb565.greenMax));
    s.enc.ChooseCompressLevel(level);
    s.Decode(s.Encode({0, 0, kW, kH}), s.enc.RectCountFor({0, 0, kW, kH}));
    EXPECT_EQ(s.tight.stats.gradient > 0, level >= 5);
    EXPECT_EQ(s.fb.pixels, s.Translated());
  }
}

TEST(vncEncodeTightForms, CompactLengthTakesOneToThreeBytes) {
  struct Case {
    std::size_t n;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {(1u << 22) - 1, {0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::uint8_t out[3] = {};
    const std::size_t len = tight::PutCompactLength(out, c.n);
    EXPECT_EQ(Bytes(out, out + len), c.bytes);
    const Bytes b(out, out + len);
    decode::Reader r(b);
    decode::TightDecoder d;
    EXPECT_EQ(d.CompactLength(r), c.n);
  }
  // Through the encoder: noise of 128 × 64 at 4 bytes compresses to more than 16383 bytes.
  Session s(128, 64, kDepth32, content::Picture(content::Kind::kNoise, 128, 64));
  s.Decode(s.Encode({0, 0, 128, 64}), 1);
  EXPECT_EQ(s.tight.stats.compactLengthBytes, std::vector<int>{3});
  EXPECT_EQ(s.fb.pixels, s.Translated());
}

TEST(vncEncodeTightPieces, LargeRectanglesAreCutAndCounted) {
  struct Case {
    int level, w, h;
    int pieces;
  };
  const Case cases[] = {
      {6, 256, 256, 1},     // 65536 pixels: one piece
      {6, 300, 300, 2},     // 218 rows a piece
      {0, 300, 300, 6},     // 16384 / 300 = 54 rows a piece
      {0, 20000, 2, 4},     // 16384 wide, 1 row: two columns of pieces
      {3, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + ": " + std::to_string(c.w) + "x" + std::to_string(c.h));
    Session s(c.w, c.h, kRgb565, content::Picture(content::Kind::kPhoto, c.w, c.h));
    s.enc.ChooseCompressLevel(c.level);
    EXPECT_EQ(s.enc.RectCountFor({0, 0, c.w, c.h}), c.pieces);
    s.Decode(s.Encode({0, 0, c.w, c.h}), c.pieces);
    EXPECT_EQ(int(s.tight.stats.rects.size()), c.pieces);
    EXPECT_EQ(s.fb.pixels, s.Translated());
  }
}

TEST(vncEncodeTightPieces, SolidAreasAreCutOutAsFills) {
  // Noise with a solid block of 100 × 60 at (37, 21) and one stray pixel of its colour outside.
  constexpr int kW = 200, kH = 120;
  Bytes screen = content::Picture(content::Kind::kNoise, kW, kH);
  for (int y = 21; y < 81; ++y)
    for (int x = 37; x < 137; ++x) SetPixel(screen, kW, x, y, 0x336699);
  SetPixel(screen, kW, 5, 5, 0x336699);
  Session s(kW, kH, kPacked, screen);
  s.enc.EnableLastRect(true);
  s.Decode(s.Encode({0, 0, kW, kH}), 0);
  EXPECT_EQ(s.fb.pixels, s.Translated());
  ASSERT_EQ(s.tight.stats.fills, 1);
  bool found = false;
  for (const auto& r : s.tight.stats.rects) found |= r.x == 37 && r.y == 21 && r.w == 100 && r.h == 60;
  EXPECT_TRUE(found);
  // The pieces tile the rectangle: above, left, the fill, right, below.
  EXPECT_EQ(s.tight.stats.rects.size(), 5u);
}

// Rectangles anywhere on the screen, whose rows the search reaches in steps: solid blocks across
// those steps and beside the rectangle's edges are cut out in every pixel size, and every other
// piece (as wide as the rectangle or not) decodes to the screen.
TEST(vncEncodeTightPieces, SolidAreasAnywhereInARectangleInEveryPixelSize) {
  constexpr int kW = 320, kH = 240;
  Bytes screen = content::Picture(content::Kind::kNoise, kW, kH);
  const struct {
    int x, y, w, h;
    std::uint32_t colour;
  } blocks[] = {{40, 25, 90, 70, 0x336699}, {200, 60, 100, 150, 0xFFFFFF}, {10, 150, 60, 80, 0x000000}};
  for (const auto& b : blocks)
    for (int y = b.y; y < b.y + b.h; ++y)
      for (int x = b.x; x < b.x + b.w; ++x) SetPixel(screen, kW, x, y, b.colour);
  const rfb::UpdateRect rects[] = {{0, 0, kW, kH}, {7, 3, 301, 239}, {33, 20, 250, 200}, {0, 100, kW, 240}};
  for (const PixelFormat& pf : {kPacked, kDepth32, kRgb565Big, kBgr233}) {
    for (const rfb::UpdateRect& r : rects) {
      SCOPED_TRACE(testing::Message() << int(pf.bitsPerPixel) << " bits, " << r.x1 << "," << r.y1 << "-" << r.x2 << ","
                                      << r.y2);
      Session s(kW, kH, pf, screen);
      s.enc.EnableLastRect(true);
      s.Decode(s.Encode(r), 0);
      const Bytes want = s.Translated();
      const std::size_t bpp = pf.bitsPerPixel / 8u;
      for (int y = r.y1; y < r.y2; ++y) {
        const std::size_t at = (std::size_t(y) * kW + std::size_t(r.x1)) * bpp, n = std::size_t(r.x2 - r.x1) * bpp;
        ASSERT_TRUE(std::equal(s.fb.pixels.begin() + at, s.fb.pixels.begin() + at + n, want.begin() + at)) << y;
      }
      EXPECT_GE(s.tight.stats.fills, 2);
    }
  }
}

// The search for solid areas as a plain walk that checks every tile it reaches, however often:
// the rectangles it sends, in order.
class SolidSearchModel {
 public:
  SolidSearchModel(const Bytes& screen, int width, const tight::Params& p) : px_(screen), width_(width), p_(p) {}

  void Encode(int x, int y, int w, int h) {
    if (std::int64_t(w) * h < 4096) return Simple(x, y, w, h);
    const int maxRows = p_.maxRectSize / std::min(w, p_.maxRectWidth);
    const int bottom = y + h;
    for (int dy = y; dy < bottom; dy += 16) {
      if (dy - y >= maxRows) {
        Simple(x, y, w, maxRows);
        y += maxRows;
        h -= maxRows;
      }
      const int dh = std::min(16, bottom - dy);
      for (int dx = x; dx < x + w; dx += 16) {
        std::uint32_t colour = 0;
        if (!Solid(dx, dy, std::min(16, x + w - dx), dh, colour, false)) continue;
        // The widest and tallest area of tiles of that colour from this one.
        int prevW = w - (dx - x), bestW = 0, bestH = 0;
        for (int ty = dy; ty < bottom; ty += 16) {
          const int th = std::min(16, bottom - ty);
          int tw = std::min(16, prevW);
          if (ty != dy && !Solid(dx, ty, tw, th, colour, true)) break;
          int tx = dx + tw;
          for (; tx < dx + prevW; tx += tw) {
            tw = std::min(16, dx + prevW - tx);
            if (!Solid(tx, ty, tw, th, colour, true)) break;
          }
          prevW = tx - dx;
          if (std::int64_t(prevW) * (ty + th - dy) > std::int64_t(bestW) * bestH) {
            bestW = prevW;
            bestH = ty + th - dy;
          }
        }
        if (std::int64_t(bestW) * bestH != std::int64_t(w) * h && std::int64_t(bestW) * bestH < 2048) continue;
        int x1 = dx, y1 = dy, x2 = dx + bestW, y2 = dy + bestH;
        while (y1 > y && Solid(x1, y1 - 1, x2 - x1, 1, colour, true)) --y1;
        while (y2 < y + h && Solid(x1, y2, x2 - x1, 1, colour, true)) ++y2;
        while (x1 > x && Solid(x1 - 1, y1, 1, y2 - y1, colour, true)) --x1;
        while (x2 < x + w && Solid(x2, y1, 1, y2 - y1, colour, true)) ++x2;
        if (y1 > y) Encode(x, y, w, y1 - y);
        if (x1 > x) Encode(x, y1, x1 - x, y2 - y1);
        sent.push_back({x1, y1, x2 - x1, y2 - y1});
        if (x2 < x + w) Encode(x2, y1, x + w - x2, y2 - y1);
        if (y2 < y + h) Encode(x, y2, w, y + h - y2);
        return;
      }
    }
    Simple(x, y, w, h);
  }

  std::vector<std::array<int, 4>> sent;

 private:
  std::uint32_t At(int x, int y) const {
    std::uint32_t v;
    std::memcpy(&v, &px_[(std::size_t(y) * width_ + x) * 4], 4);
    return v;
  }
  bool Solid(int x, int y, int w, int h, std::uint32_t& colour, bool mustMatch) const {
    const std::uint32_t first = At(x, y);
    if (mustMatch && first != colour) return false;
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i)
        if (At(i, j) != first) return false;
    colour = first;
    return true;
  }
  void Simple(int x, int y, int w, int h) {
    if (w <= p_.maxRectWidth && std::int64_t(w) * h <= p_.maxRectSize) return sent.push_back({x, y, w, h});
    const int subW = std::min(w, p_.maxRectWidth), subH = p_.maxRectSize / subW;
    for (int dy = 0; dy < h; dy += subH)
      for (int dx = 0; dx < w; dx += subW) sent.push_back({x + dx, y + dy, std::min(subW, w - dx), std::min(subH, h - dy)});
  }

  const Bytes& px_;
  int width_;
  const tight::Params& p_;
};

// Blocks of two colours side by side, apart, nested and too small to cut out, which the search
// meets again from many tiles and in the parts left beside the areas it cuts out: the encoder
// sends the rectangles the plain walk finds, for screens read in place and translated.
TEST(vncEncodeTightPieces, SolidAreaSearchSendsThePlainWalksRectangles) {
  constexpr int kW = 420, kH = 310;
  Bytes screen = content::Picture(content::Kind::kNoise, kW, kH);
  for (std::size_t i = 3; i < screen.size(); i += 4) screen[i] = 0;  // pixels equal as colours are
  std::mt19937 gen(5);
  const std::uint32_t colours[] = {0x336699, 0xF0F0F0};
  for (int b = 0; b < 40; ++b) {
    const int w = 8 + int(gen() % 120), h = 8 + int(gen() % 90);
    const int x = int(gen() % (kW - w)), y = int(gen() % (kH - h));
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) SetPixel(screen, kW, i, j, colours[b % 2]);
  }
  // Blocks of the two colours that touch, blocks at the screen's edges, and blocks too small.
  const struct {
    int x, y, w, h, colour;
  } blocks[] = {{16, 16, 128, 96, 0}, {144, 16, 128, 96, 1}, {16, 112, 128, 80, 1}, {0, 200, 100, 30, 0}, {0, 230, 32, 80, 1},
                {330, 0, 90, 120, 1}, {300, 150, 40, 40, 0}, {350, 150, 40, 40, 0}, {300, 200, 110, 30, 0}};
  for (const auto& b : blocks)
    for (int j = b.y; j < b.y + b.h; ++j)
      for (int i = b.x; i < b.x + b.w; ++i) SetPixel(screen, kW, i, j, colours[b.colour]);
  const rfb::UpdateRect rects[] = {{0, 0, kW, kH}, {5, 9, 397, 301}, {100, 40, 420, 200}};
  for (const PixelFormat& pf : {kPacked, kBgrPacked, kDepth32})
    for (const int level : {0, 3, 9})
      for (const rfb::UpdateRect& r : rects) {
        SCOPED_TRACE(testing::Message() << int(pf.depth) << " depth, shift " << int(pf.redShift) << ", level " << level
                                        << ", " << r.x1 << "," << r.y1 << "-" << r.x2 << "," << r.y2);
        Session s(kW, kH, pf, screen);
        s.enc.EnableLastRect(true);
        s.enc.ChooseCompressLevel(level);
        s.Decode(s.Encode(r), 0);
        SolidSearchModel model(screen, kW, tight::ParamsFor(level));
        model.Encode(r.x1, r.y1, r.x2 - r.x1, r.y2 - r.y1);
        std::vector<std::array<int, 4>> got;
        for (const auto& h : s.tight.stats.rects) got.push_back({h.x, h.y, h.w, h.h});
        EXPECT_EQ(got, model.sent);
        EXPECT_GE(s.tight.stats.fills, 3);
      }
}

TEST(vncEncodeTightPieces, StreamsLiveAcrossUpdatesAndLevels) {
  constexpr int kW = 160, kH = 100;
  for (const content::Kind kind : content::kAllKinds) {
    SCOPED_TRACE(content::Name(kind));
    Session s(kW, kH, kRgb565, content::Picture(kind, kW, kH));
    s.enc.EnableLastRect(true);
    s.Decode(s.Encode({0, 0, kW, kH}), s.enc.RectCountFor({0, 0, kW, kH}));
    for (int round = 0; round < 4; ++round) {
      s.enc.ChooseCompressLevel(round * 3);
      content::Repaint(s.screen, kind, kW, kH, 10 * round, 7, 90, 80, std::uint32_t(round + 1));
      const rfb::UpdateRect r{10 * round, 7, 10 * round + 90, 87};
      s.Decode(s.Encode(r), s.enc.RectCountFor(r));
    }
    EXPECT_EQ(s.fb.pixels, s.Translated());
  }
}

// JPEG pieces decoded with libjpeg and compared with the screen in RGB.
struct JpegCheck {
  const Bytes* reference;  // the screen in the viewer's format
  int width;
  double worstPsnr = 1000;
  int pieces = 0;
};

void CheckJpeg(void* ctx, const decode::RectHeader& h, const std::uint8_t* data, std::size_t n, decode::Framebuffer& fb) {
  auto* check = static_cast<JpegCheck*>(ctx);
  jpeg_decompress_struct ci{};
  jpeg_error_mgr err{};
  ci.err = jpeg_std_error(&err);
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, data, (unsigned long)n);
  ASSERT_EQ(jpeg_read_header(&ci, TRUE), JPEG_HEADER_OK);
  ci.out_color_space = JCS_RGB;
  jpeg_start_decompress(&ci);
  ASSERT_EQ(int(ci.output_width), h.w);
  ASSERT_EQ(int(ci.output_height), h.h);
  std::vector<std::uint8_t> row(std::size_t(h.w) * 3);
  double se = 0;
  for (int y = 0; y < h.h; ++y) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&ci, &r, 1);
    for (int x = 0; x < h.w; ++x) {
      const std::uint32_t ref = decode::ReadPixel(
          &(*check->reference)[(std::size_t(h.y + y) * check->width + h.x + x) * fb.Bpp()], fb.pf);
      std::uint32_t v = 0;
      const unsigned max[3] = {fb.pf.redMax, fb.pf.greenMax, fb.pf.blueMax};
      const unsigned shift[3] = {fb.pf.redShift, fb.pf.greenShift, fb.pf.blueShift};
      for (int k = 0; k < 3; ++k) {
        const double d = double(row[x * 3 + k]) - double(((ref >> shift[k]) & max[k]) * 255 / max[k]);
        se += d * d;
        v |= ((row[x * 3 + k] * max[k] + 127) / 255) << shift[k];
      }
      fb.Put(h.x + x, h.y + y, v);
    }
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  const double mse = se / (3.0 * h.w * h.h);
  check->worstPsnr = std::min(check->worstPsnr, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
  ++check->pieces;
}

TEST(vncEncodeTightJpeg, SmoothPiecesWithAQualityGoJpeg) {
  constexpr int kW = 256, kH = 200;
  for (const PixelFormat& pf : {kPacked, kDepth32, kPackedBig, kBgrPacked, kRgb565}) {
    SCOPED_TRACE(testing::Message() << int(pf.bitsPerPixel) << " bits, red at " << int(pf.redShift) << ", big "
                                    << int(pf.bigEndian));
    Session s(kW, kH, pf, smooth::Picture(kW, kH, pf.greenMax));
    s.enc.ChooseQualityLevel(8);
    const Bytes reference = s.Translated();
    JpegCheck check{&reference, kW};
    s.tight.jpeg = CheckJpeg;
    s.tight.jpegContext = &check;
    s.Decode(s.Encode({0, 0, kW, kH}), s.enc.RectCountFor({0, 0, kW, kH}));
    EXPECT_GT(check.pieces, 0);
    // Quality 70 gives about 44 dB (3-byte pixels) and 37 dB (16 bits) on this picture.
    EXPECT_GT(check.worstPsnr, 30.0);
  }
}

// Pieces of a rectangle wider than a piece's rows allow: with LastRect and a quality level, from
// the top and after each JPEG piece they are bands of 16 rows (libjpeg's unit), after other pieces
// as many rows as fit (here 16384 / 600 = 27); without LastRect, or without quality, always as many
// rows as fit, in the number counted ahead. JPEG pieces still decode close to the screen.
TEST(vncEncodeTightJpeg, PiecesThatMayGoJpegAreBandsOf16Rows) {
  constexpr int kW = 600, kH = 160;
  Bytes mixed = content::Picture(content::Kind::kNoise, kW, kH);  // noise above, smooth below row 54
  const Bytes smoothPicture = smooth::Picture(kW, kH, 255);
  std::copy(smoothPicture.begin() + std::ptrdiff_t(54 * kW * 4), smoothPicture.end(), mixed.begin() + 54 * kW * 4);
  struct Case {
    const char* name;
    Bytes screen;
    int quality;
    bool lastRect;
    std::vector<int> heights;  // of the pieces from the top
    int jpegPieces;
  };
  const Case cases[] = {
      {"smooth", smoothPicture, 8, true, {16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 10},
      {"smooth, no LastRect", smoothPicture, 8, false, {27, 27, 27, 27, 27, 25}, 6},
      {"smooth, no quality", smoothPicture, -1, true, {27, 27, 27, 27, 27, 25}, 0},
      {"noise", content::Picture(content::Kind::kNoise, kW, kH), 8, true, {16, 27, 27, 27, 27, 27, 9}, 0},
      // The piece across rows 54 is not smooth; the one after it is.
      {"noise above smooth", mixed, 8, true, {16, 27, 27, 27, 16, 16, 16, 15}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(kW, kH, kPacked, c.screen);
    s.enc.ChooseCompressLevel(1);
    if (c.quality >= 0) s.enc.ChooseQualityLevel(c.quality);
    s.enc.EnableLastRect(c.lastRect);
    const Bytes reference = s.Translated();
    JpegCheck check{&reference, kW};
    s.tight.jpeg = CheckJpeg;
    s.tight.jpegContext = &check;
    const int counted = s.enc.RectCountFor({0, 0, kW, kH});
    EXPECT_EQ(counted, c.lastRect ? 0 : int(c.heights.size()));
    for (int update = 0; update < 2; ++update) {  // the same cut again
      s.tight.stats.rects.clear();
      s.Decode(s.Encode({0, 0, kW, kH}), counted);
      std::vector<int> heights;
      int y = 0;
      for (const decode::RectHeader& r : s.tight.stats.rects) {
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(r.w, kW);
        EXPECT_EQ(r.y, y);
        y += r.h;
        heights.push_back(r.h);
      }
      EXPECT_EQ(heights, c.heights);
    }
    EXPECT_EQ(check.pieces, 2 * c.jpegPieces);
    if (c.jpegPieces > 0) {
      EXPECT_GT(check.worstPsnr, 30.0);
    }
    if (c.quality < 0) {
      EXPECT_EQ(s.fb.pixels, reference);
    }
  }
}

// 4-byte pixels handed to libjpeg in each layout give the JPEG of their RGB rows, byte for byte.
TEST(vncEncodeTightJpeg, PixelLayoutsGiveTheJpegOfTheirRgbRows) {
  constexpr int kW = 37, kH = 21;  // partial MCUs on both edges
  const Bytes rgb = [] {
    Bytes b(std::size_t(kW) * kH * 3);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(content::Hash(std::uint32_t(i)) % 200 + i % 50);
    return b;
  }();
  const auto rows = [](const void* ctx, int y, std::uint8_t* out) {
    std::copy_n(static_cast<const std::uint8_t*>(ctx) + std::size_t(y) * kW * 3, kW * 3, out);
  };
  Bytes want(1 << 16);
  want.resize(tightjpeg::Compress(kW, kH, 75, rows, rgb.data(), want));
  ASSERT_GT(want.size(), 0u);
  struct Case {
    const char* name;
    tightjpeg::Layout layout;
    int r, g, b, x;  // byte of each channel in the pixel
  };
  const Case cases[] = {{"rgbx", tightjpeg::Layout::kRgbx, 0, 1, 2, 3},
                        {"bgrx", tightjpeg::Layout::kBgrx, 2, 1, 0, 3},
                        {"xrgb", tightjpeg::Layout::kXrgb, 1, 2, 3, 0},
                        {"xbgr", tightjpeg::Layout::kXbgr, 3, 2, 1, 0}};
  constexpr std::size_t kStride = kW * 4 + 12;  // rows further apart than their pixels
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pixels(kStride * (kH - 1) + kW * 4, 0x5A);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        std::uint8_t* p = &pixels[std::size_t(y) * kStride + std::size_t(x) * 4];
        const std::uint8_t* q = &rgb[(std::size_t(y) * kW + x) * 3];
        p[c.r] = q[0], p[c.g] = q[1], p[c.b] = q[2], p[c.x] = std::uint8_t(x * 7);
      }
    Bytes got(1 << 16);
    got.resize(tightjpeg::CompressPixels(kW, kH, 75, c.layout, pixels, kStride, got));
    EXPECT_EQ(got, want);
    // Pixels that do not hold the image are refused.
    Bytes out(1 << 16);
    EXPECT_EQ(tightjpeg::CompressPixels(kW, kH, 75, c.layout, std::span(pixels).first(pixels.size() - 1), kStride, out),
              0u);
    EXPECT_EQ(tightjpeg::CompressPixels(kW, kH, 75, c.layout, pixels, kW * 4 - 1, out), 0u);
  }
}

// A compressor kept from image to image gives each the bytes of a fresh one: through changes of
// size, quality, layout and row source, and after images that failed (too wide, out of room).
TEST(vncEncodeTightJpeg, KeptCompressorGivesTheBytesOfAFreshOne) {
  constexpr int kW = 70, kH = 40;
  Bytes pixels(std::size_t(kW) * kH * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(content::Hash(std::uint32_t(i)) % 90 + i / 4 % kW);
  // RGB rows of the first three bytes of each pixel.
  const auto rows = [](const void* ctx, int y, std::uint8_t* out) {
    const std::uint8_t* p = static_cast<const std::uint8_t*>(ctx) + std::size_t(y) * kW * 4;
    for (int x = 0; x < kW; ++x) std::copy_n(p + x * 4, 3, out + x * 3);
  };
  struct Job {
    const char* name;
    int w, h, quality;
    bool rowSource;
    tightjpeg::Layout layout;
    std::size_t room;
    bool fails;
  };
  const Job jobs[] = {
      {"bgrx", kW, kH, 70, false, tightjpeg::Layout::kBgrx, 1 << 16, false},
      {"bgrx again", kW, kH, 70, false, tightjpeg::Layout::kBgrx, 1 << 16, false},
      {"smaller", 33, 17, 70, false, tightjpeg::Layout::kBgrx, 1 << 16, false},
      {"other quality", kW, kH, 20, false, tightjpeg::Layout::kBgrx, 1 << 16, false},
      {"other layout", kW, 16, 20, false, tightjpeg::Layout::kXrgb, 1 << 16, false},
      {"no room", kW, kH, 90, false, tightjpeg::Layout::kRgbx, 100, true},
      {"after no room", kW, kH, 90, false, tightjpeg::Layout::kRgbx, 1 << 16, false},
      {"rows", kW, kH, 90, true, tightjpeg::Layout::kRgbx, 1 << 16, false},
      {"too wide", 70000, 1, 90, true, tightjpeg::Layout::kRgbx, 1 << 16, true},
      {"rows after too wide", kW, 9, 90, true, tightjpeg::Layout::kRgbx, 1 << 16, false},
      {"pixels after rows", kW, kH, 90, false, tightjpeg::Layout::kRgbx, 1 << 16, false},
  };
  tightjpeg::Compressor kept;
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.name);
    Bytes fresh(j.room), got(j.room);
    if (j.rowSource) {
      fresh.resize(tightjpeg::Compress(j.w, j.h, j.quality, rows, pixels.data(), fresh));
      got.resize(kept.Compress(j.w, j.h, j.quality, rows, pixels.data(), got));
    } else {
      fresh.resize(tightjpeg::CompressPixels(j.w, j.h, j.quality, j.layout, pixels, kW * 4, fresh));
      got.resize(kept.CompressPixels(j.w, j.h, j.quality, j.layout, pixels, kW * 4, got));
    }
    EXPECT_EQ(fresh.empty(), j.fails);
    EXPECT_EQ(got, fresh);
  }
}

// An encoder whose JPEG calls ask libjpeg for an image wider than it takes.
class AbsurdJpeg : public vncEncodeTight {
 public:
  int calls = 0;

 protected:
  std::size_t CompressJpeg(int, int h, int quality, std::span<std::uint8_t> out) override {
    ++calls;
    return vncEncodeTight::CompressJpeg(70000, h, quality, out);
  }
};

TEST(vncEncodeTightJpeg, LibraryErrorsComeBackAsFailures) {
  const auto rows = [](const void*, int, std::uint8_t* rgb) { rgb[0] = rgb[1] = rgb[2] = 128; };
  Bytes out(1 << 16);
  EXPECT_EQ(tightjpeg::Compress(70000, 2, 80, rows, nullptr, out), 0u);  // beyond libjpeg's limit
  EXPECT_EQ(tightjpeg::Compress(64, 64, 80, rows, nullptr, std::span(out).first(40)), 0u);  // no room
  const std::size_t n = tightjpeg::Compress(64, 64, 80, rows, nullptr, out);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);

  // In the encoder the piece then goes out in full colour, and the session goes on.
  constexpr int kW = 128, kH = 64;
  AbsurdJpeg enc;
  const Bytes screen = smooth::Picture(kW, kH, 255);
  enc.UseLocalFormat(kScreen, kW);
  enc.UseRemoteFormat(kPacked);
  enc.ChooseQualityLevel(5);
  Bytes dest(enc.BufferSizeFor(kW, kH));
  capture::CaptureSocket sock;
  decode::TightDecoder dec;
  decode::Framebuffer fb(kW, kH, kPacked);
  for (int round = 0; round < 2; ++round) {
    const std::size_t left = enc.EncodeRectByValue(screen, sock.Socket(), dest, {0, 0, kW, kH});
    const Bytes bytes = sock.Take({dest.data(), left});
    decode::Reader r(bytes);
    dec.DecodeRects(r, 1, fb);
  }
  EXPECT_EQ(enc.calls, 2);
  EXPECT_EQ(dec.stats.full, 2);
  EXPECT_EQ(dec.stats.jpeg, 0);
  Session ref(kW, kH, kPacked, screen);
  EXPECT_EQ(fb.pixels, ref.Translated());
}

TEST(vncEncodeTightStreams, DeflateThatCannotFinishEndsTheSession) {
  // Room for the header of a raw piece but not for the compressed noise: the stream has taken the
  // data, so no Raw fallback can follow it.
  constexpr int kW = 32, kH = 32;
  Session s(kW, kH, kDepth32, content::Picture(content::Kind::kNoise, kW, kH));
  Bytes small(200);
  EXPECT_THROW(s.enc.EncodeRectByValue(s.screen, s.sock.Socket(), small, {0, 0, kW, kH}), rdr::Exception);
  EXPECT_TRUE(s.sock.Take().empty());
}

TEST(vncEncodeTightStreams, RectanglesOutsideTheScreenAreRefused) {
  Session s(16, 16, kPacked, content::Picture(content::Kind::kNoise, 16, 16));
  for (const rfb::UpdateRect r : {rfb::UpdateRect{0, 0, 17, 16}, rfb::UpdateRect{0, 10, 16, 17},
                                  rfb::UpdateRect{-1, 0, 4, 4}, rfb::UpdateRect{5, 0, 4, 4}}) {
    EXPECT_THROW(s.enc.EncodeRectByValue(s.screen, s.sock.Socket(), s.dest, r), rdr::Exception);
  }
}

// The pixel loops per pixel size against plain per-pixel loops of the general form, on a table
// of sizes, strides and formats.
Bytes RandomRuns(std::size_t bytes, unsigned colours, unsigned maxRun, std::mt19937& gen) {
  Bytes out;
  while (out.size() < bytes) {
    const std::uint8_t v = std::uint8_t(gen() % colours * 37);
    out.insert(out.end(), 1 + gen() % maxRun, v);
  }
  out.resize(bytes);
  return out;
}

template <unsigned N>
void CheckRunsAndAreas(std::mt19937& gen) {
  SCOPED_TRACE(testing::Message() << N << "-byte pixels");
  // Runs of whole pixels: each pixel's bytes copied from a random run of bytes.
  for (const unsigned maxRun : {1u, 3u, 9u, 40u}) {
    const std::size_t n = 300;
    const Bytes bytes = RandomRuns(n, 3, maxRun, gen);
    Bytes px(n * N);
    for (std::size_t i = 0; i < n; ++i)
      for (unsigned b = 0; b < N; ++b) px[i * N + b] = std::uint8_t(bytes[i] + (b == N - 1 ? bytes[i] % 2 : 0));
    const auto at = [&](std::size_t i) { return tight::LoadRaw(px.data() + i * N, N); };
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t c = at(k);
      std::size_t want = k + 1;
      while (want < n && at(want) == c) ++want;
      ASSERT_EQ(tight::RunEnd<N>(px.data(), k + 1, n, c), want) << "from " << k;
      ASSERT_EQ(tight::RunEnd<N>(px.data(), k, n, c ^ 1u), k);  // no run of another colour
    }
    // Every run from the start, in whole and in the bits of a mask, against a pixel-by-pixel walk;
    // lengths around the 16 pixels compared at a time, and a stop asked for part way.
    for (const std::uint32_t mask : {0xFFFFFFFFu, 0xFFFFFF00u, 0x00FFFF00u}) {
      for (const std::size_t len : {std::size_t(1), std::size_t(2), std::size_t(16), std::size_t(17),
                                    std::size_t(33), n}) {
        std::vector<std::pair<std::size_t, std::size_t>> want, got;
        for (std::size_t k = 0; k < len;) {
          std::size_t e = k + 1;
          while (e < len && (at(e) & mask) == (at(k) & mask)) ++e;
          want.emplace_back(k, e - k);
          k = e;
        }
        ASSERT_TRUE(tight::ForEachRun<N>(px.data(), len, mask, [&](std::size_t first, std::size_t length) {
          got.emplace_back(first, length);
          return true;
        }));
        ASSERT_EQ(got, want) << "mask " << mask << ", " << len << " pixels";
        std::size_t calls = 0;
        const bool whole = tight::ForEachRun<N>(px.data(), len, mask, [&](std::size_t, std::size_t) {
          return ++calls < 3;
        });
        ASSERT_EQ(whole, want.size() < 3);
        ASSERT_EQ(calls, std::min<std::size_t>(want.size(), 3));
      }
    }
  }
  // Areas inside a wider screen: solid, or one pixel off anywhere.
  struct Area {
    int w, h, stridePixels;
  };
  for (const Area& a :
       {Area{16, 16, 40}, Area{1, 16, 3}, Area{16, 1, 16}, Area{7, 5, 9}, Area{0, 4, 4}, Area{37, 3, 40}}) {
    SCOPED_TRACE(testing::Message() << a.w << "x" << a.h);
    const std::size_t stride = std::size_t(a.stridePixels) * N;
    Bytes screen(stride * std::size_t(a.h) + 8, 0xEE);  // other colours beside the area
    const std::uint32_t colour = 0x5A3C1E7Fu & (N == 4 ? 0xFFFFFFFFu : N == 2 ? 0xFFFFu : 0xFFu);
    for (int y = 0; y < a.h; ++y)
      for (int x = 0; x < a.w; ++x)
        for (unsigned b = 0; b < N; ++b)
          screen[std::size_t(y) * stride + std::size_t(x) * N + b] = std::uint8_t(colour >> (8 * b));
    EXPECT_TRUE(tight::AreaIs<N>(screen.data(), stride, a.w, a.h, colour));
    for (int y = 0; y < a.h; ++y)
      for (int x = 0; x < a.w; ++x)
        for (unsigned b = 0; b < N; ++b) {
          Bytes off = screen;
          off[std::size_t(y) * stride + std::size_t(x) * N + b] ^= 0x10;
          ASSERT_FALSE(tight::AreaIs<N>(off.data(), stride, a.w, a.h, colour)) << x << "," << y << " byte " << b;
          // Compared in the bits of a mask: a change outside them leaves the area solid.
          const std::uint32_t without = ~(0xFFu << (8 * b));
          ASSERT_TRUE(tight::AreaIs<N>(off.data(), stride, a.w, a.h, colour & without, without))
              << x << "," << y << " byte " << b;
        }
  }
  // Two-colour bitmaps of every width up to 20 against a bit per pixel.
  for (int w = 1; w <= 20; ++w) {
    const int h = 3;
    const Bytes bytes = RandomRuns(std::size_t(w * h), 2, 4, gen);
    Bytes px(std::size_t(w * h) * N, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) px[i * N + N - 1] = bytes[i];
    const std::uint32_t background = tight::LoadRaw(px.data(), N);
    const std::size_t rowBytes = (std::size_t(w) + 7) / 8;
    Bytes want(rowBytes * h, 0), got(rowBytes * h, 0xA5);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (tight::LoadRaw(px.data() + (std::size_t(y) * w + x) * N, N) != background)
          want[std::size_t(y) * rowBytes + x / 8] |= std::uint8_t(0x80 >> (x % 8));
    tight::MonoBits<N>(px.data(), w, h, background, got.data());
    ASSERT_EQ(got, want) << "width " << w;
  }
}

TEST(vncEncodeTightPixels, RunsAreasAndBitmapsPerPixelSize) {
  std::mt19937 gen(11);
  CheckRunsAndAreas<1>(gen);
  CheckRunsAndAreas<2>(gen);
  CheckRunsAndAreas<4>(gen);
}

// 32-bit formats of 8-bit channels on byte boundaries, in both byte orders, and formats that do
// not have them.
struct ByteFormat {
  const char* name;
  PixelFormat pf;
  bool bytes;
};
const ByteFormat kByteFormats[] = {
    {"bgrx", {32, 24, 0, 1, 255, 255, 255, 16, 8, 0}, true},
    {"rgbx", {32, 24, 0, 1, 255, 255, 255, 0, 8, 16}, true},
    {"big bgrx", {32, 24, 1, 1, 255, 255, 255, 16, 8, 0}, true},
    {"big rgbx", {32, 24, 1, 1, 255, 255, 255, 0, 8, 16}, true},
    {"xrgb", {32, 24, 0, 1, 255, 255, 255, 8, 16, 24}, true},
    {"big xbgr", {32, 24, 1, 1, 255, 255, 255, 24, 16, 8}, true},
    {"4-bit shifts", {32, 24, 0, 1, 255, 255, 255, 12, 4, 20}, false},
    {"narrow", {32, 24, 0, 1, 127, 255, 255, 16, 8, 0}, false}, {"565", kRgb565, false},
};

// The smoothness sampling as first written: down each diagonal of each square block, channels
// from each pixel's value; the pixels sampled.
std::uint64_t DiagonalSamples(const Bytes& px, int w, int h, const PixelFormat& pf, bool rgb24,
                              std::uint64_t stats[256]) {
  const auto channels = [&](std::size_t i, int out[3]) {
    const std::uint32_t v = decode::ReadPixel(&px[i * (pf.bitsPerPixel / 8u)], pf);
    out[0] = int((v >> pf.redShift) & pf.redMax);
    out[1] = int((v >> pf.greenShift) & pf.greenMax);
    out[2] = int((v >> pf.blueShift) & pf.blueMax);
  };
  std::uint64_t pixels = 0;
  int x = 0, y = 0;
  while (y < h && x < w) {
    for (int d = 0; d < h - y && d < w - x - 7; ++d) {
      int left[3], pix[3];
      const std::size_t row = std::size_t(y + d) * std::size_t(w) + std::size_t(x + d);
      channels(row, left);
      for (int dx = 1; dx <= 7; ++dx, ++pixels) {
        channels(row + std::size_t(dx), pix);
        int sum = 0;
        for (int k = 0; k < 3; ++k) {
          if (rgb24) ++stats[std::abs(pix[k] - left[k])];
          sum += std::abs(pix[k] - left[k]);
          left[k] = pix[k];
        }
        if (!rgb24) ++stats[std::min(sum, 255)];
      }
    }
    if (w > h) {
      x += h;
      y = 0;
    } else {
      x = 0;
      y += w;
    }
  }
  return pixels;
}

TEST(vncEncodeTightPixels, SmoothnessSamplesEqualTheDiagonalWalk) {
  std::mt19937 gen(8);
  constexpr int kW = 150, kH = 70;
  Bytes px(std::size_t(kW) * kH * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t((i / 4 % kW) + (i / 4 / kW) + gen() % 5);
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{kW, kH}, {kH, kW}, {8, 8}, {150, 9}, {9, 150}, {70, 70}, {64, 20}, {20, 64}, {15, 8}};
  const struct {
    PixelFormat pf;
    bool rgb24;
  } formats[] = {{kPacked, true}, {kPackedBig, true}, {kDepth32, false}, {kRgb565, false}, {kRgb565Big, false}};
  for (const auto& f : formats) {
    SCOPED_TRACE(testing::Message() << int(f.pf.bitsPerPixel) << " bits, big " << int(f.pf.bigEndian));
    for (const Size sz : sizes) {
      SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
      std::uint64_t want[256] = {}, got[256] = {};
      const std::uint64_t wantPixels = DiagonalSamples(px, sz.w, sz.h, f.pf, f.rgb24, want);
      std::uint64_t gotPixels = 0;
      if (f.pf.bitsPerPixel == 32)
        gotPixels = f.pf.bigEndian ? tight::SmoothnessStats<4, true>(px.data(), sz.w, sz.h, f.pf, f.rgb24, got)
                                   : tight::SmoothnessStats<4, false>(px.data(), sz.w, sz.h, f.pf, f.rgb24, got);
      else
        gotPixels = f.pf.bigEndian ? tight::SmoothnessStats<2, true>(px.data(), sz.w, sz.h, f.pf, f.rgb24, got)
                                   : tight::SmoothnessStats<2, false>(px.data(), sz.w, sz.h, f.pf, f.rgb24, got);
      EXPECT_EQ(gotPixels, wantPixels);
      EXPECT_TRUE(std::equal(got, got + 256, want));
    }
  }
}

TEST(vncEncodeTightPixels, PackingAndSmoothnessOfByteChannelsEqualTheGeneralPath) {
  std::mt19937 gen(3);
  // A smooth-ish picture, so that each of the small differences that decide has a count of its own.
  constexpr int kW = 300, kH = 140;
  Bytes px(std::size_t(kW) * kH * 4);
  for (std::size_t i = 0; i < px.size(); ++i)
    px[i] = std::uint8_t((i / 4 % kW) * (1 + i % 4) / 2 + (i / 4 / kW) + gen() % (i % 3 == 0 ? 2 : 9));
  struct Size {
    int w, h;
  };
  for (const ByteFormat& f : kByteFormats) {
    SCOPED_TRACE(f.name);
    std::size_t off[3] = {9, 9, 9};
    ASSERT_EQ(tight::ByteOffsets(f.pf, off), f.bytes);
    if (!f.bytes) continue;
    const std::size_t n = std::size_t(kW) * kH;
    Bytes general(n * 3), bytes(n * 3);
    if (f.pf.bigEndian)
      tight::PackRgb24<true>(px.data(), n, f.pf, general.data());
    else
      tight::PackRgb24<false>(px.data(), n, f.pf, general.data());
    tight::PackRgb24Bytes(px.data(), n, off, bytes.data());
    EXPECT_EQ(bytes, general);
    // Sizes with fewer and more subrows than the byte lanes count before they are added up.
    for (const Size sz : {Size{kW, kH}, Size{kH, kW}, Size{8, 8}, Size{150, 9}, Size{9, 150}, Size{70, 70},
                          Size{kW, 100}, Size{15, 8}}) {
      SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
      std::uint64_t stats[256] = {};
      const std::uint64_t pixels =
          f.pf.bigEndian ? tight::SmoothnessStats<4, true>(px.data(), sz.w, sz.h, f.pf, true, stats)
                         : tight::SmoothnessStats<4, false>(px.data(), sz.w, sz.h, f.pf, true, stats);
      const tight::Smoothness want = tight::FromHistogram(stats, pixels);
      EXPECT_GT(want.pixels, 0u);
      EXPECT_GT(want.low[7], 0u);
      // Each vector width the processor has, and the one chosen.
      std::vector<std::pair<const char*, tight::Smoothness>> got = {
          {"chosen", tight::SmoothnessOfBytes(px.data(), sz.w, sz.h, off)},
          {"16 bytes", tight::SmoothnessOfBytes16(px.data(), sz.w, sz.h, off)}};
#if HALVEK_TIGHT_AVX2
      if (__builtin_cpu_supports("avx2")) got.push_back({"32 bytes", tight::SmoothnessOfBytes32(px.data(), sz.w, sz.h, off)});
#endif
      for (const auto& [name, g] : got) {
        SCOPED_TRACE(name);
        EXPECT_EQ(g.pixels, want.pixels);
        EXPECT_EQ(g.squares, want.squares);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(g.low[i], want.low[i]) << i;
      }
    }
  }
}

TEST(TightPalette, KeepsColoursByCountAndOverflows) {
  TightPalette p;
  p.Reset(4, 32);
  EXPECT_EQ(p.Insert(0xA, 1), 1);
  EXPECT_EQ(p.Insert(0xB, 3), 2);
  EXPECT_EQ(p.Insert(0xC, 1), 3);  // after A, which has the same count
  EXPECT_EQ(p.Insert(0xA, 3), 3);  // 4 now: before B (3)
  const std::uint32_t order[] = {0xA, 0xB, 0xC};
  const int counts[] = {4, 3, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.Colour(i), order[i]);
    EXPECT_EQ(p.Count(i), counts[i]);
    EXPECT_EQ(p.IndexOf(order[i]), i);
  }
  // Colours that share a hash chain (same ((c >> 16) + (c >> 8)) & 0xFF) stay apart.
  EXPECT_EQ(p.Insert(0x010000, 2), 4);
  EXPECT_EQ(p.IndexOf(0x000100), -1);
  EXPECT_EQ(p.Insert(0x000100, 1), 0);  // a fifth colour: over the maximum
  EXPECT_EQ(p.Size(), 0);

  p.Reset(300, 16);
  for (std::uint32_t c = 0; c < 256; ++c) EXPECT_EQ(p.Insert(c, 1), int(c) + 1);
  EXPECT_EQ(p.Insert(256, 1), 0);  // never more than 256
}

// The order by count against insertion that moves each colour ahead of every smaller count at
// once: random runs over few and many colours, with many equal counts, both hashes.
TEST(TightPalette, OrderEqualsMovingEachInsertionAheadOfSmallerCounts) {
  struct Case {
    int maxColours, bits;
    unsigned colours, inserts, maxRun;
  };
  const Case cases[] = {{256, 32, 3, 40, 3}, {256, 32, 40, 400, 2}, {256, 16, 200, 2000, 4},
                        {96, 32, 90, 300, 1}, {256, 32, 256, 3000, 5}};
  std::mt19937 gen(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colours);
    TightPalette p;
    p.Reset(c.maxColours, c.bits);
    std::vector<std::pair<std::uint32_t, int>> model;  // the moving order
    std::vector<std::pair<std::uint32_t, int>> slots;  // colour, its slot
    for (unsigned k = 0; k < c.inserts; ++k) {
      const std::uint32_t colour = (gen() % c.colours) * 0x010301u;
      const int count = 1 + int(gen() % c.maxRun);
      // Every other insertion of a known colour goes to its slot without a search.
      auto slot = std::find_if(slots.begin(), slots.end(), [&](const auto& e) { return e.first == colour; });
      const bool bySlot = slot != slots.end() && k % 2 == 0;
      auto at = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == colour; });
      std::pair<std::uint32_t, int> e{colour, count};
      if (at != model.end()) {
        e.second += at->second;
        model.erase(at);
      }
      auto to = std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.second < e.second; });
      model.insert(to, e);
      ASSERT_EQ(bySlot ? p.InsertAt(slot->second, count) : p.Insert(colour, count), int(model.size()));
      if (slot == slots.end()) slots.push_back({colour, p.LastSlot()});
      ASSERT_EQ(p.LastSlot(), std::find_if(slots.begin(), slots.end(), [&](const auto& s) {
                                return s.first == colour;
                              })->second);
      if (k % 7 == 0) {  // reading between insertions changes nothing
        ASSERT_EQ(p.IndexOf(model.front().first), 0);
      }
    }
    ASSERT_EQ(p.Size(), int(model.size()));
    for (int i = 0; i < p.Size(); ++i) {
      EXPECT_EQ(p.Colour(i), model[std::size_t(i)].first) << i;
      EXPECT_EQ(p.Count(i), model[std::size_t(i)].second) << i;
      EXPECT_EQ(p.IndexOf(model[std::size_t(i)].first), i);
    }
  }
}

// The full-colour stream's data, piece after piece, is zlib's own stream of the packed pixels at
// the level's zlib level (each piece sync-flushed), header included, at every compress level.
TEST(vncEncodeTightStreams, StreamDataIsZlibsOwnAtEveryLevel) {
  constexpr int kW = 32, kH = 32;
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    Session s(kW, kH, kPacked, content::Picture(content::Kind::kNoise, kW, kH));
    s.enc.ChooseCompressLevel(level);
    const Bytes translated = s.Translated();
    std::size_t off[3];
    ASSERT_TRUE(tight::ByteOffsets(kPacked, off));
    Bytes packed;
    for (std::size_t i = 0; i < translated.size(); i += 4)
      for (const std::size_t o : off) packed.push_back(translated[i + o]);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, tight::ParamsFor(level).rawZlibLevel, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    for (int update = 0; update < 2; ++update) {
      Bytes want(packed.size() * 2 + 64);
      z.next_in = packed.data();
      z.avail_in = uInt(packed.size());
      z.next_out = want.data();
      z.avail_out = uInt(want.size());
      ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
      want.resize(want.size() - z.avail_out);

      const Bytes got = s.Encode({0, 0, kW, kH});
      ASSERT_GT(got.size(), 16u);
      EXPECT_EQ(got[12], 0x00);  // stream 0, no filter
      std::size_t at = 13, len = 0;
      for (int shift = 0; shift <= 14; shift += 7) {
        const std::uint8_t c = got[at++];
        len |= std::size_t(shift == 14 ? c : c & 0x7F) << shift;
        if (!(c & 0x80)) break;
      }
      EXPECT_EQ(Bytes(got.begin() + std::ptrdiff_t(at), got.end()), want);
      EXPECT_EQ(len, want.size());
    }
    deflateEnd(&z);
  }
}

// Screens of 32-bit pixels of byte channels are read in place, in their own format, and only what
// is sent is translated: the bytes sent equal those of the translating path for each screen
// layout (the pad byte holding noise), viewer layout, picture, level and quality, with and without
// the solid-area search, on whole and partial rectangles.
class TranslatingTight : public vncEncodeTight {
 public:
  TranslatingTight() { ReadScreenInPlace(false); }
};

TEST(vncEncodeTightPixels, ScreensReadInPlaceSendWhatTheTranslatingPathSends) {
  constexpr int kW = 100, kH = 64;
  const PixelFormat screens[] = {
      kScreen,                                     // b g r x
      {32, 24, 0, 1, 255, 255, 255, 0, 8, 16},     // r g b x
      {32, 24, 1, 1, 255, 255, 255, 16, 8, 0},     // x r g b, not the host's order: translated
      {32, 32, 0, 1, 255, 255, 255, 24, 16, 8},    // x b g r, depth 32
      {32, 24, 0, 1, 255, 255, 255, 8, 0, 16},     // g r b x: no layout of libjpeg's
  };
  const PixelFormat viewers[] = {kBgrPacked, kPacked, kPackedBig, {32, 24, 0, 1, 255, 255, 255, 8, 16, 24}};
  struct Setting {
    int level, quality;
  };
  const Setting settings[] = {{3, -1}, {6, -1}, {3, 8}, {1, 2}};
  // Pictures in kScreen's layout: noise, gradients, text, photographs, a smooth one, and two
  // colours around a solid block.
  std::vector<Bytes> pictures;
  for (const content::Kind k : content::kAllKinds) pictures.push_back(content::Picture(k, kW, kH));
  pictures.push_back(smooth::Picture(kW, kH, 255));
  {
    Bytes two = Solid(kW, kH, 0x203040);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        if ((x < 40 || y > 70) && (x * 7 + y * 3) % 11 == 0) SetPixel(two, kW, x, y, 0xF0E0D0);
    pictures.push_back(two);
  }
  std::mt19937 gen(7);
  const auto inFormat = [&gen](const Bytes& pic, const PixelFormat& pf) {
    std::size_t off[3];
    EXPECT_TRUE(tight::ByteOffsets(pf, off));
    const std::size_t pad = 6 - off[0] - off[1] - off[2];
    Bytes out(pic.size());
    for (std::size_t i = 0; i < pic.size(); i += 4) {
      out[i + off[0]] = pic[i + 2], out[i + off[1]] = pic[i + 1], out[i + off[2]] = pic[i];
      out[i + pad] = std::uint8_t(gen() % 4 == 0 ? gen() : 0);
    }
    return out;
  };
  capture::CaptureSocket sock;
  const auto encode = [&sock](vncEncodeTight& enc, const PixelFormat& screenFormat, const PixelFormat& viewer,
                              const Bytes& screen, const Setting& s, bool lastRect, const rfb::UpdateRect& r) {
    enc.UseLocalFormat(screenFormat, kW);
    EXPECT_TRUE(enc.UseRemoteFormat(viewer));
    enc.ChooseCompressLevel(s.level);
    if (s.quality >= 0) enc.ChooseQualityLevel(s.quality);
    enc.EnableLastRect(lastRect);
    Bytes dest(enc.BufferSizeFor(kW, kH));
    for (int update = 0; update < 2; ++update) {  // the streams carry on
      const std::size_t n = enc.EncodeRectByValue(screen, sock.Socket(), dest, r);
      sock.Socket().QueueSend(dest.data(), n);
    }
    return sock.Take();
  };
  // Every pair of screen, picture, viewer and setting meets (the setting turns with the picture
  // and the viewer), not every quadruple.
  for (const PixelFormat& sf : screens)
    for (std::size_t p = 0; p < pictures.size(); ++p) {
      const Bytes screen = inFormat(pictures[p], sf);
      for (std::size_t v = 0; v < std::size(viewers); ++v) {
        const PixelFormat& vf = viewers[v];
        const Setting& s = settings[(p + v) % std::size(settings)];
        // The whole screen with LastRect, a piece inside it without: each path of both.
        for (const auto& [lastRect, r] : {std::pair{true, rfb::UpdateRect{0, 0, kW, kH}},
                                          std::pair{false, rfb::UpdateRect{13, 7, kW - 5, kH - 3}}}) {
          SCOPED_TRACE(testing::Message() << "screen red at " << int(sf.redShift) << " big " << int(sf.bigEndian)
                                          << ", picture " << p << ", viewer red at " << int(vf.redShift)
                                          << " depth " << int(vf.depth) << ", level " << s.level << " quality "
                                          << s.quality << ", last rect " << lastRect << ", x " << r.x1);
          vncEncodeTight inPlace;
          TranslatingTight translating;
          const Bytes want = encode(translating, sf, vf, screen, s, lastRect, r);
          ASSERT_FALSE(want.empty());
          ASSERT_EQ(encode(inPlace, sf, vf, screen, s, lastRect, r), want);
        }
      }
    }
  // A source that ends before the rectangle's last row is refused before anything is sent.
  vncEncodeTight enc;
  enc.UseLocalFormat(kScreen, kW);
  ASSERT_TRUE(enc.UseRemoteFormat(kBgrPacked));
  enc.EnableLastRect(true);
  const Bytes screen = pictures[0];
  Bytes dest(enc.BufferSizeFor(kW, kH));
  EXPECT_THROW(enc.EncodeRectByValue(std::span(screen).first(screen.size() - 1), sock.Socket(), dest, {0, 0, kW, kH}),
               rdr::Exception);
  EXPECT_THROW(enc.EncodeRectByValue(std::span(screen).first(screen.size() - 1), sock.Socket(), dest, {0, kH - 1, kW, kH}),
               rdr::Exception);
  EXPECT_TRUE(sock.Take().empty());
}

}  // namespace
