// Tight's compact length and filters and ZRLE's compact-pixel choice, apart from a connection.
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "morvex/encoders/TightJpeg.h"
#include "vncviewer/decoders/PixelRows.h"
#include "vncviewer/decoders/TightDecoder.h"
#include "vncviewer/decoders/TightJpegDecoder.h"
#include "vncviewer/decoders/ZrleDecoder.h"

namespace {

using decoders::tight::CompactLength;
using decoders::tight::Filter;
using decoders::tight::FilterKind;

// Takes the three maxima before the three shifts, so a call reads as red, green and blue ranges
// and then their positions. trueColour is always set here; a test that needs a colour-mapped
// format clears it afterwards.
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

// Each byte gives seven value bits, lowest first, and the top bit of the first two bytes says that
// another follows. 0xFF 0xFF 0x01 is 127 + 127 * 128 + 1 * 16384 = 32767. The last case has a byte
// too many, which must be left uncounted in used.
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
    // Reset for each case, so a value left from the one before cannot pass for a result.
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
  // One bit a pixel, highest bit first, so ten pixels fill one byte and two bits of the next. In
  // row 0 the second byte is 0b01111111: pixel 8 is 0, pixel 9 is 1, and the six bits after them
  // are padding that must not reach row 1.
  const std::uint8_t rows[] = {0b10000000, 0b01111111, 0b00000000, 0b11000000};
  decoders::FbPixel out[20];
  ASSERT_TRUE(f.Rows(rows, 2, out));
  for (int x = 0; x < 10; ++x) EXPECT_EQ(out[x], x == 0 || x == 9 ? two[1] : two[0]) << x;
  for (int x = 0; x < 10; ++x) EXPECT_EQ(out[10 + x], x >= 8 ? two[1] : two[0]) << x;

  // A third colour no longer fits one bit, so the restarted filter reads a whole byte for each
  // index.
  const decoders::FbPixel three[3] = {1, 2, 3};
  f.Start(FilterKind::Palette, 3, pf, three, 3);
  EXPECT_EQ(f.BitsPerPixel(), 8);
  // Index 2 is the last valid one of three colours; 3 equals the palette's size and has to make
  // Rows fail instead of reading past the palette.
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
  // Rows gives 0xRRGGBB whatever the wire format, so the full 3-bit red 7 comes out as 0xFF.
  const decoders::FbPixel red = 0xFF0000, black = 0x000000;
  EXPECT_EQ(out[0], red);
  EXPECT_EQ(out[1], red);
  EXPECT_EQ(out[2], red);
  EXPECT_EQ(out[3], black);
  // Row 0: black, red 7. Row 1: red 7 (from the black above), then left 7 + above 7 - above-left 0
  // = 14, clamped to 7: stored 0 gives red 7 (unclamped it would give 14 & 7 = 6).
  f.Start(FilterKind::Gradient, 2, pf);
  // The restart must also forget the last row of the run before. With its (7, 0) still above, row
  // 0 would decode to 7, 7 and row 1 to 6, 6, and the last pixel would not be full red.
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
  // Three bytes are enough only when a 32-bit pixel keeps all its colour bits in its low or its
  // high 24 bits. The form goes by byte position, so big-endian order swaps the two. In the spread
  // case red starts at bit 0 and blue ends at bit 27, so neither end can be dropped.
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
  // The same layout gives Low24 as true colour; without true colour the pixel is sent whole.
  rfb::PixelFormat mapped = Format(32, 24, 255, 255, 255, 16, 8, 0);
  mapped.trueColour = 0;
  EXPECT_EQ(decoders::zrle::CPixelFor(mapped), CPixel::U32);
}

// ---- JPEG: one decompressor for every image of a connection ----

using Bytes = std::vector<std::uint8_t>;

// The buffer holds the raw RGB size plus some slack and is then cut to the length Compress
// returns. A length of 0 leaves it empty, which the test checks before using the image.
Bytes JpegOf(int w, int h, int quality) {
  Bytes out(std::size_t(w) * std::size_t(h) * 3 + 4096);
  const std::size_t n = tightjpeg::Compress(
      w, h, quality,
      [](const void* width, int y, std::uint8_t* rgb) {
        // The lambda captures nothing, so the width reaches it through the context pointer.
        for (int x = 0; x < *static_cast<const int*>(width); ++x, rgb += 3) {
          rgb[0] = std::uint8_t(x * 5 + y), rgb[1] = std::uint8_t(y * 3), rgb[2] = std::uint8_t((x ^ y) * 7);
        }
      },
      &w, out);
  out.resize(n);
  return out;
}

// Rows as the sink hands them, into a whole image of width pixels a row.
struct Collected {
  // With width 0, Collect copies no pixels and only counts rows, so pixels may then stay empty.
  int width = 0;
  std::vector<std::uint32_t> pixels;
  int rows = 0;
};
// y is the image row of the batch's first row, and stride is the distance between source rows in
// pixels, which may differ from the image's width.
void Collect(void* context, int y, int count, const std::uint32_t* rows, std::size_t stride) {
  auto* c = static_cast<Collected*>(context);
  for (int r = 0; r < count; ++r)
    for (int x = 0; x < c->width; ++x)
      c->pixels[std::size_t(y + r) * std::size_t(c->width) + std::size_t(x)] = rows[std::size_t(r) * stride + std::size_t(x)];
  c->rows += count;
}
void Ignore(void*, int, int, const std::uint32_t*, std::size_t) {}

// What a decompressor made for this image alone gives, through its batch buffer.
std::vector<std::uint32_t> Fresh(const Bytes& image, int w, int h) {
  decoders::JpegDecompressor d;
  Collected c{w, std::vector<std::uint32_t>(std::size_t(w) * std::size_t(h)), 0};
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(d.Decode(image, w, h, Collect, &c), decoders::JpegResult::kDrawn);
  return c.pixels;
}

TEST(JpegDecompressor, OneServesImagesOfEverySizeAndBrokenOnesInBetweenInBothWays) {
  const Bytes a = JpegOf(64, 48, 90), b = JpegOf(17, 9, 60), c = JpegOf(300, 40, 75);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_FALSE(c.empty());
  const Bytes cut(a.begin(), a.begin() + std::ptrdiff_t(a.size() / 2));
  Bytes garbage = a;
  for (std::size_t i = 200; i < garbage.size(); i += 7) garbage[i] = std::uint8_t(garbage[i] * 31 + 1);
  // Only the two-byte start marker is valid; no marker follows it.
  const Bytes noise = {0xFF, 0xD8, 0x01, 0x02, 0x03};
  struct Step {
    const char* name;
    const Bytes* image;
    int w, h;
    decoders::JpegResult result;
  };
  // The order matters: good images come after broken ones and after larger and smaller ones, so
  // state left behind by any step would show in a later one.
  const Step steps[] = {
      {"a", &a, 64, 48, decoders::JpegResult::kDrawn},
      {"b", &b, 17, 9, decoders::JpegResult::kDrawn},
      {"a cut in half", &cut, 64, 48, decoders::JpegResult::kBroken},
      {"c, wider than any before", &c, 300, 40, decoders::JpegResult::kDrawn},
      {"not JPEG after its start", &noise, 8, 8, decoders::JpegResult::kBroken},
      {"a as another size", &a, 32, 48, decoders::JpegResult::kWrongSize},
      {"a with broken data", &garbage, 64, 48, decoders::JpegResult::kBroken},
      {"b again", &b, 17, 9, decoders::JpegResult::kDrawn},
      {"a again", &a, 64, 48, decoders::JpegResult::kDrawn},
  };
  decoders::JpegDecompressor batch, inPlace;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Collected got{s.w, std::vector<std::uint32_t>(std::size_t(s.w) * std::size_t(s.h)), 0};
    const decoders::JpegResult r = batch.Decode(*s.image, s.w, s.h, Collect, &got);
    // In place, rows of 5 more pixels than the image, whose extra pixels stay as they were.
    const std::size_t stride = std::size_t(s.w) + 5;
    std::vector<std::uint32_t> frame(stride * std::size_t(s.h), 0xDEADBEEF);
    // The pixels are expected in frame, so this sink only counts the rows reported.
    Collected counted{0, {}, 0};
    const decoders::JpegResult q = inPlace.Decode(*s.image, s.w, s.h, Collect, &counted, frame.data(), stride);
    // "garbage" may or may not be seen as broken by libjpeg; both ways must agree and stay usable.
    if (s.image == &garbage) {
      // Only the agreement of the two ways is checked; the result listed for this step is not
      // used.
      EXPECT_EQ(r, q);
      continue;
    }
    ASSERT_EQ(r, s.result);
    ASSERT_EQ(q, s.result);
    if (r != decoders::JpegResult::kDrawn) {
      // The size is known before any row is decoded, so no rows may arrive. A broken image may
      // have delivered some before its fault, so its count is left open.
      if (r == decoders::JpegResult::kWrongSize) {
        EXPECT_EQ(got.rows + counted.rows, 0) << "nothing delivered";
      }
      continue;
    }
    EXPECT_EQ(got.rows, s.h);
    EXPECT_EQ(counted.rows, s.h);
    const std::vector<std::uint32_t> want = Fresh(*s.image, s.w, s.h);
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        const std::size_t i = std::size_t(y) * std::size_t(s.w) + std::size_t(x);
        // The top byte is masked off, as only the colour is compared.
        ASSERT_EQ(got.pixels[i] & 0xFFFFFF, want[i] & 0xFFFFFF) << x << "," << y;
        ASSERT_EQ(frame[std::size_t(y) * stride + std::size_t(x)] & 0xFFFFFF, want[i] & 0xFFFFFF) << x << "," << y;
      }
      for (std::size_t x = std::size_t(s.w); x < stride; ++x) ASSERT_EQ(frame[std::size_t(y) * stride + x], 0xDEADBEEFu);
    }
  }
  EXPECT_EQ(batch.Decode({}, 8, 8, Ignore, nullptr), decoders::JpegResult::kBroken);
}

TEST(PixelRows, ClearUnusedBytesTouchesOnlyTheFourthByteOfTheArea) {
  struct Case {
    std::size_t n, stride, rows;
  };
  // Widths just above 16 and 32 leave a remainder after whole groups of pixels, and strides equal
  // to the width leave no gap between rows.
  const Case cases[] = {{1, 1, 1}, {3, 7, 4}, {16, 16, 2}, {17, 20, 3}, {1920, 1920, 2}, {33, 40, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " of " << c.stride << " x " << c.rows);
    // One pixel before the area and two after it serve as guards, and starting at p.data() + 1
    // also shifts the area off the buffer's own alignment.
    std::vector<decoders::FbPixel> p(c.stride * c.rows + 3);
    // The OR keeps the fourth byte nonzero in every pixel, so a missed or a stray clear is always
    // visible.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = decoders::FbPixel(i * 2654435761u) | 0x01000000u;
    const std::vector<decoders::FbPixel> before = p;
    decoders::ClearUnusedBytes(p.data() + 1, c.stride, c.n, c.rows);
    for (std::size_t i = 0; i < p.size(); ++i) {
      // i >= 1 comes first because i - 1 would wrap around at 0. With n 3 and stride 7, i = 4 is
      // column 3 and outside, while i = 8 is column 0 of row 1 and inside.
      const bool inside = i >= 1 && (i - 1) / c.stride < c.rows && (i - 1) % c.stride < c.n;
      ASSERT_EQ(p[i], inside ? before[i] & 0xFFFFFF : before[i]) << i;
    }
  }
}

}  // namespace

