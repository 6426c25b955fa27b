// Pixel translation checked against a per-pixel reference: every pair of pixel sizes, both byte
// orders, unaligned rectangles, odd strides, BGR233 and the colour-map path.
#include "morvex/encoders/vncTranslate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvex/encoders/vncEncoder.h"
#include "tests/unit/morvex/encoders/pixel_oracle.h"

namespace {

using rfb::PixelFormat;

// The name ends up inside generated test names, so it must hold letters, digits or underscores and
// be unique within its list, as GoogleTest demands.
struct NamedFormat {
  const char* name;
  PixelFormat pf;
};

// Fields run: bits per pixel, depth, big-endian flag, true-colour flag, the maxima of red, green
// and blue, then their shifts. Here red 0x11, green 0x22, blue 0x33 make the value 0x00112233,
// which little-endian memory holds as 33 22 11 00.
constexpr PixelFormat kRgb888 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
constexpr PixelFormat kRgb888Big = {32, 24, 1, 1, 255, 255, 255, 16, 8, 0};
constexpr PixelFormat kBgr888Big = {32, 24, 1, 1, 255, 255, 255, 0, 8, 16};
constexpr PixelFormat kBgr888 = {32, 24, 0, 1, 255, 255, 255, 0, 8, 16};  // libvncclient's 32-bit format
constexpr PixelFormat kRgb101010 = {32, 30, 0, 1, 1023, 1023, 1023, 20, 10, 0};
constexpr PixelFormat kRgb565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
constexpr PixelFormat kRgb565Big = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0};
constexpr PixelFormat kRgb555Big = {16, 15, 1, 1, 31, 31, 31, 10, 5, 0};
constexpr PixelFormat kRgb332 = {8, 8, 0, 1, 7, 7, 3, 5, 2, 0};
// With the true-colour flag at 0 a pixel is an index into a palette, so the maxima and shifts
// carry no meaning and stay zero.
constexpr PixelFormat kPalette8 = {8, 8, 0, 0, 0, 0, 0, 0, 0, 0};

// These screens are true colour and little-endian; a palettised screen needs a palette source and
// has its own tests further down.
const NamedFormat kScreens[] = {{"rgb888", kRgb888}, {"rgb101010", kRgb101010}, {"rgb565", kRgb565},
                                {"rgb332", kRgb332}};
const NamedFormat kViewers[] = {{"rgb888", kRgb888},       {"rgb888big", kRgb888Big}, {"bgr888big", kBgr888Big},
                                {"bgr888", kBgr888},
                                {"rgb565", kRgb565},       {"rgb565big", kRgb565Big}, {"rgb555big", kRgb555Big},
                                {"rgb332", kRgb332},       {"bgr233", BGR233},        {"palette8", kPalette8}};

// Framebuffer width 13 (odd, so rows of 8- and 16-bit screens are not word aligned), height 7.
constexpr int kWidth = 13;
constexpr int kHeight = 7;
// Corners are half-open: x2 and y2 lie just outside. {3, 1, 10, 6} covers columns 3 to 9 and rows
// 1 to 5, which is 7 by 5 pixels.
const rfb::UpdateRect kRects[] = {
    {0, 0, kWidth, kHeight},  // whole framebuffer
    {3, 1, 10, 6},            // unaligned start, odd width
    {kWidth - 1, kHeight - 1, kWidth, kHeight},  // last pixel
    {5, 0, 6, kHeight},       // one column
    {1, 2, kWidth, 3},        // one row to the right edge
};

// Builds the reference output one pixel at a time. The source is indexed by framebuffer row, but
// the result is packed: rows of the rectangle follow each other without padding, and that is the
// layout TranslatePixels is held to.
std::vector<std::uint8_t> Expected(const std::vector<std::uint8_t>& fb, const PixelFormat& in,
                                   const PixelFormat& out, const rfb::UpdateRect& r) {
  std::vector<std::uint8_t> bytes;
  // Counts bytes, not bits. For a 32-bit screen the pixel at x 3, y 1 starts at byte (1 * 13 + 3)
  // * 4 = 64.
  const unsigned bpp = in.bitsPerPixel / 8;
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x)
      oracle::Put(bytes, oracle::Convert(oracle::Get(&fb[(std::size_t(y) * kWidth + x) * bpp], in.bitsPerPixel), in, out),
                  out);
  return bytes;
}

class FormatPairTest : public testing::TestWithParam<std::tuple<NamedFormat, NamedFormat>> {};

// Drives the whole encoder path: set both formats, let the encoder choose its translation, then
// compare each rectangle with Expected. The encoder is set up once per pair, so the rectangles
// also show that one call leaves nothing behind that spoils the next.
TEST_P(FormatPairTest, MatchesReferenceForEveryRectangle) {
  const auto& [screen, viewer] = GetParam();
  vncEncoder enc;
  // The second argument is the framebuffer's row length in pixels, not bytes; TranslatePixels gets
  // no stride of its own, so a wrong value here would shift each row after the first.
  enc.UseLocalFormat(screen.pf, kWidth);
  ASSERT_TRUE(enc.UseRemoteFormat(viewer.pf));
  // A palettised viewer of a true-colour screen is sent BGR233.
  const PixelFormat out = viewer.pf.trueColour ? viewer.pf : BGR233;
  // The encoder must report the format it really sends, which for the palettised viewer differs
  // from the one requested.
  EXPECT_EQ(enc.TranslatedFormat(), out);
  const auto fb = oracle::Framebuffer(screen.pf, kWidth, kHeight, 7);
  for (const auto& r : kRects) {
    SCOPED_TRACE(testing::Message() << r.x1 << "," << r.y1 << "-" << r.x2 << "," << r.y2);
    const auto want = Expected(fb, screen.pf, out, r);
    // Eight guard bytes follow the expected output. The whole framebuffer at 32 bits needs 13 * 7
    // * 4 = 364 bytes, so the buffer has 372.
    std::vector<std::uint8_t> got(want.size() + 8, 0xA5);
    // The span handed over includes the guard bytes, so the destination size check cannot stop an
    // overrun; the comparison of the last eight bytes below is what reveals it.
    ASSERT_TRUE(enc.TranslatePixels(fb, got, r));
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + std::ptrdiff_t(want.size())), want);
    EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 8, got.end()), std::vector<std::uint8_t>(8, 0xA5));
  }
}

// Combine crosses 4 screens with 10 viewers, giving 40 tests, each of which walks the five
// rectangles.
INSTANTIATE_TEST_SUITE_P(AllPairs, FormatPairTest, testing::Combine(testing::ValuesIn(kScreens), testing::ValuesIn(kViewers)),
                         [](const auto& p) {
                           // Gives names such as rgb888_to_palette8; two equal names would make
                           // GoogleTest reject the suite.
                           return std::string(std::get<0>(p.param).name) + "_to_" + std::get<1>(p.param).name;
                         });

// Identical formats are copied: bits outside the channel masks survive, which no table keeps.
TEST(TranslateSelection, SameFormatIsCopiedAndOtherByteOrderIsSwapped) {
  // Two pixels whose fourth bytes, 0xFF and 0xEE, lie outside the colour masks. They are there to
  // tell a plain copy from a translation.
  const std::vector<std::uint8_t> fb = {0x11, 0x22, 0x33, 0xFF, 0x44, 0x55, 0x66, 0xEE};
  vncEncoder enc;
  enc.UseLocalFormat(kRgb888, 2);
  ASSERT_TRUE(enc.UseRemoteFormat(kRgb888));
  std::vector<std::uint8_t> got(8);
  ASSERT_TRUE(enc.TranslatePixels(fb, got, {0, 0, 2, 1}));
  EXPECT_EQ(got, fb);

  // Setting a new remote format on the same encoder must replace the copy chosen before.
  ASSERT_TRUE(enc.UseRemoteFormat(kRgb888Big));
  ASSERT_TRUE(enc.TranslatePixels(fb, got, {0, 0, 2, 1}));
  // The first pixel reads 0xFF332211 in little-endian order: red 0x33, green 0x22, blue 0x11. Only
  // the channels are carried over, so the unused byte becomes 0 and the big-endian result is 00 33
  // 22 11.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x00, 0x33, 0x22, 0x11, 0x00, 0x66, 0x55, 0x44}));
}

// Every translate function on a source with padded rows, and its bounds checks.
struct FnCase {
  const char* name;
  PixelFormat in;
  PixelFormat out;
  bool channel;  // channel tables, else pixel table (16-bit screens) or copy (same format)
  bool copy;
  bool move = false;  // channels moved without tables (equal maxima)
};

// At most one of the three flags is set in a row. Rows with none set use a pixel table, and their
// source is 16 bits wide. The move rows pair formats with the same maxima, since a move shifts
// channels but cannot rescale them.
const FnCase kFnCases[] = {
    {"copy8", kRgb332, kRgb332, false, true},          {"copy16", kRgb565, kRgb565, false, true},
    {"copy32", kRgb888, kRgb888, false, true},         {"pixel16to8", kRgb565, BGR233, false, false},
    {"pixel16to16", kRgb565, kRgb555Big, false, false}, {"pixel16to32", kRgb565, kBgr888Big, false, false},
    {"chan8to8", kRgb332, BGR233, true, false},        {"chan8to16", kRgb332, kRgb565Big, true, false},
    {"chan8to32", kRgb332, kRgb888Big, true, false},   {"chan32to8", kRgb888, kRgb332, true, false},
    {"chan32to16", kRgb888, kRgb565, true, false},     {"chan32to32", kRgb888, kBgr888Big, true, false},
    {"move8to8", kRgb332, BGR233, false, false, true},  {"move16to16", kRgb565, kRgb565Big, false, false, true},
    {"move32to32", kRgb888, kBgr888, false, false, true}, {"move32to32big", kRgb888, kBgr888Big, false, false, true},
    {"move32big", kRgb888, kRgb888Big, false, false, true},
};

class TranslateFnTest : public testing::TestWithParam<FnCase> {};

// Calls the translate functions directly, without an encoder, so that the stride and the buffer
// sizes can be chosen freely, including values that do not fit.
TEST_P(TranslateFnTest, OddStrideAndBounds) {
  const FnCase& c = GetParam();
  const int w = 5, h = 3;
  const std::size_t inBytes = c.in.bitsPerPixel / 8, outBytes = c.out.bitsPerPixel / 8;
  // For 16-bit pixels this is 5 * 2 + 3 = 13 bytes, so the second row starts at an odd address
  // relative to the first and its pixels cannot be read as aligned words.
  const std::size_t stride = w * inBytes + 3;  // rows padded by an odd number of bytes
  const auto pixels = oracle::Framebuffer(c.in, w, h, 3);
  // The last row has no padding after it: with 16-bit pixels the source holds 13 * 2 + 10 = 36
  // bytes, not 39. A bounds check that asked for stride * h bytes would wrongly refuse it. The
  // 0xFF filling makes a padding byte read as a pixel show up in the output.
  std::vector<std::uint8_t> src(stride * (h - 1) + w * inBytes, 0xFF);  // padding bytes all ones
  for (int y = 0; y < h; ++y)
    std::copy_n(&pixels[y * w * inBytes], w * inBytes, &src[y * stride]);

  // Stays empty for the copy and move cases, which must work without a table.
  TranslationTable table;
  TranslateFn fn = TranslateCopy;
  if (c.move) {
    ASSERT_TRUE(ChannelMovesServe(c.in, c.out));
    fn = ChannelMoveFunction(c.in.bitsPerPixel, c.out.bitsPerPixel);
  } else if (!c.copy) {
    table = c.channel ? BuildTrueColourChannelTables(c.in, c.out) : BuildTrueColourPixelTable(c.in, c.out);
    fn = c.channel ? ChannelTableFunction(c.in.bitsPerPixel, c.out.bitsPerPixel)
                   : PixelTableFunction(c.in.bitsPerPixel, c.out.bitsPerPixel);
  }
  // The function getters return null for pixel sizes they do not serve, so this has to stop the
  // test before the call.
  ASSERT_NE(fn, nullptr);
  std::vector<std::uint8_t> want;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      oracle::Put(want, oracle::Convert(oracle::Get(&pixels[(y * w + x) * inBytes], c.in.bitsPerPixel), c.in, c.out), c.out);

  // Exactly the size needed, with no slack, so the call below also shows that a tight destination
  // is accepted.
  std::vector<std::uint8_t> dst(w * h * outBytes);
  ASSERT_TRUE(fn(table, c.in, c.out, src, stride, dst, w, h));
  EXPECT_EQ(dst, want);

  // Nothing is written when the rectangle does not fit.
  const std::vector<std::uint8_t> untouched(dst.size(), 0x5A);
  const std::span<const std::uint8_t> shortSrc(src.data(), src.size() - 1);
  // Each entry spoils one argument and leaves the others as in the successful call above, so a
  // refusal can be put down to that argument alone.
  struct Bad {
    const char* what;
    std::span<const std::uint8_t> s;
    // The huge stride tests for wrapped arithmetic. With 64-bit sizes and 8-bit pixels, two
    // strides come to 2^64 - 2, and adding the 5-byte last row wraps to 3, which would seem to fit
    // the source.
    std::size_t stride;
    std::size_t dstSize;
    int w, h;
  } bad[] = {{"source one byte short", shortSrc, stride, dst.size(), w, h},
             {"destination one byte short", src, stride, dst.size() - 1, w, h},
             {"stride below the row", src, w * inBytes - 1, dst.size(), w, h},
             {"negative width", src, stride, dst.size(), -1, h},
             {"huge stride", src, SIZE_MAX / 2, dst.size(), w, h}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    // A fresh copy for each case keeps its full size even when the span passed is shorter, so a
    // write to the withheld last byte would still be seen.
    std::vector<std::uint8_t> d = untouched;
    EXPECT_FALSE(fn(table, c.in, c.out, b.s, b.stride, std::span(d.data(), b.dstSize), b.w, b.h));
    EXPECT_EQ(d, untouched);
  }
  // Empty rectangles succeed without touching anything.
  std::vector<std::uint8_t> d = untouched;
  // Zero width with three rows counts as success, unlike the negative width above, which is
  // refused.
  EXPECT_TRUE(fn(table, c.in, c.out, src, stride, d, 0, h));
  EXPECT_EQ(d, untouched);
}

INSTANTIATE_TEST_SUITE_P(Functions, TranslateFnTest, testing::ValuesIn(kFnCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Covers mismatches between a function, its table and the formats. The buffers are large enough
// for the two pixels in each call, so a refusal cannot come from the bounds checks.
TEST(TranslateFn, TableTooSmallOrWrongSizesIsRefused) {
  const std::vector<std::uint8_t> src(8), none;
  std::vector<std::uint8_t> dst(8);
  TranslationTable small(10);
  // Sizes and formats agree with the function here; the table of 10 is the one thing wrong, and
  // indexing it by a 16-bit pixel would run far past its end.
  EXPECT_FALSE(PixelTableFunction(16, 16)(small, kRgb565, kRgb565Big, src, 4, dst, 2, 1));
  EXPECT_FALSE(ChannelTableFunction(32, 32)(small, kRgb888, kRgb888Big, src, 8, dst, 2, 1));
  const TranslationTable t = BuildTrueColourChannelTables(kRgb888, kRgb565);
  // The table was built for this pair of formats, but the function was picked for a 32-bit output.
  // Writing 4 bytes per pixel would not match the 2 that the format promises.
  EXPECT_FALSE(ChannelTableFunction(32, 32)(t, kRgb888, kRgb565, src, 8, dst, 2, 1));  // out is 16 bits
  EXPECT_FALSE(TranslateCopy({}, kRgb888, kRgb565, src, 8, dst, 2, 1));
  // A size of 24 bits is not served on either side; callers get null instead of a function.
  EXPECT_EQ(PixelTableFunction(24, 8), nullptr);
  EXPECT_EQ(ChannelTableFunction(8, 24), nullptr);
  EXPECT_EQ(ChannelMoveFunction(24, 32), nullptr);
  // Moves serve only equal maxima with every channel inside both pixels.
  EXPECT_FALSE(ChannelMovesServe(kRgb888, kRgb565));
  EXPECT_FALSE(ChannelMovesServe(kRgb888, kPalette8));
  // Red has 8 bits at shift 25, so it would take bits 25 to 32, one past the top of a 32-bit
  // pixel.
  EXPECT_FALSE(ChannelMovesServe(kRgb888, PixelFormat{32, 24, 0, 1, 255, 255, 255, 25, 8, 0}));
  EXPECT_FALSE(ChannelMovesServe(kRgb565, PixelFormat{8, 8, 0, 1, 31, 63, 31, 5, 2, 0}));  // red beyond the byte
  // The function checks the formats itself as well, so calling it without asking ChannelMovesServe
  // first still ends in a refusal.
  EXPECT_FALSE(ChannelMoveFunction(32, 32)({}, kRgb888, kRgb565, src, 8, dst, 2, 1));
}

// The channel moves run in vectors (wider ones where the processor has them): rows long enough
// for whole vectors and their remainders, at every start alignment, give what the channel tables
// give, for every pair of pixel sizes and byte orders the moves serve.
TEST(TranslateFn, ChannelMovesMatchTheTablesOnLongRows) {
  // Some cases place channels on whole bytes and others across byte borders, such as red at shift
  // 19 or 10-bit channels. That matters because a byte shuffle can serve the first kind but not
  // the second. The sources are little-endian throughout, which the filling of unused bits below
  // relies on.
  const struct {
    const char* name;
    PixelFormat in, out;
  } cases[] = {
      {"8 to 8", kRgb332, BGR233},
      {"8 to 16 big", kRgb332, PixelFormat{16, 8, 1, 1, 7, 7, 3, 9, 4, 0}},
      {"8 to 32", kRgb332, PixelFormat{32, 8, 0, 1, 7, 7, 3, 16, 8, 0}},
      {"16 to 16", kRgb565, PixelFormat{16, 16, 0, 1, 31, 63, 31, 0, 5, 11}},
      {"16 to 16 big", kRgb565, kRgb565Big},
      {"16 to 32 big", kRgb565, PixelFormat{32, 16, 1, 1, 31, 63, 31, 0, 8, 16}},
      {"32 to 32", kRgb888, kBgr888},
      {"32 to 32 big", kRgb888, kBgr888Big},
      {"32 to 32 same channels big", kRgb888, kRgb888Big},
      {"32 top bytes to 32", PixelFormat{32, 24, 0, 1, 255, 255, 255, 24, 16, 8}, kBgr888},
      {"32 to 32 top bytes big", kRgb888, PixelFormat{32, 24, 1, 1, 255, 255, 255, 8, 16, 24}},
      {"32 two channels in one byte", kRgb888, PixelFormat{32, 24, 0, 1, 255, 255, 255, 0, 0, 16}},
      {"32 to 16", PixelFormat{32, 16, 0, 1, 31, 63, 31, 19, 10, 0}, kRgb565Big},
      {"32 to 8", PixelFormat{32, 8, 0, 1, 7, 7, 3, 20, 10, 0}, BGR233},
      {"30-bit to 32 big", kRgb101010, PixelFormat{32, 30, 1, 1, 1023, 1023, 1023, 0, 10, 20}},
  };
  // The largest start, 3, plus the largest width, 77 - 4 = 73, is 76, so the rectangle stays
  // inside its row.
  constexpr int kW = 77, kH = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ChannelMovesServe(c.in, c.out));
    const std::size_t inBytes = c.in.bitsPerPixel / 8, outBytes = c.out.bitsPerPixel / 8;
    auto fb = oracle::Framebuffer(c.in, kW, kH, 5);
    if (inBytes == 4) {  // bits outside the channels are set, as a screen may leave them
      // For kRgb888 the channels cover 0x00FFFFFF, leaving 0xFF000000. A move that failed to mask
      // its input would let these bits leak into the result, where the tables would not.
      const std::uint32_t unused = ~(c.in.redMax << c.in.redShift | c.in.greenMax << c.in.greenShift |
                                     c.in.blueMax << c.in.blueShift);
      // Byte i % 4 of a little-endian pixel holds bits 8 * (i % 4) and up, so for kRgb888 just the
      // fourth byte of each pixel is filled.
      for (std::size_t i = 0; i < fb.size(); ++i) fb[i] |= std::uint8_t(unused >> (8 * (i % 4)));
    }
    const TranslationTable tables = BuildTrueColourChannelTables(c.in, c.out);
    const TranslateFn move = ChannelMoveFunction(c.in.bitsPerPixel, c.out.bitsPerPixel);
    const TranslateFn general = ChannelTableFunction(c.in.bitsPerPixel, c.out.bitsPerPixel);
    // For 32-bit pixels, starts 0 to 3 move the source by 0, 4, 8 and 12 bytes, the pixel
    // positions within a 16-byte vector. The widths sit just below, on and just above 4, 8, 16, 32
    // and 64, where the split between vectors and remainder changes.
    for (int x = 0; x < 4; ++x)
      for (int w : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, kW - 4}) {
        SCOPED_TRACE(testing::Message() << "x " << x << " width " << w);
        const std::span<const std::uint8_t> src = std::span(fb).subspan(std::size_t(x) * inBytes);
        // The four extra bytes after the packed output catch a last vector store that writes past
        // the row's end.
        std::vector<std::uint8_t> want(std::size_t(w) * kH * outBytes), got(want.size() + 4, 0xA5);
        ASSERT_TRUE(general(tables, c.in, c.out, src, kW * inBytes, want, w, kH));
        // The empty table is deliberate: a move must not depend on one.
        ASSERT_TRUE(move({}, c.in, c.out, src, kW * inBytes, got, w, kH));
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end() - 4), want);
        EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 4, got.end()), std::vector<std::uint8_t>(4, 0xA5));
      }
  }
}

// Shifts beyond the pixel and zero maxima in a viewer's format give zero components, never
// undefined shifts or a division by zero.
TEST(TranslateFn, HostileViewerFormatStaysDefined) {
  // Red has a shift of 200 and green a shift of 40 and a maximum of 0, so both vanish. Blue at
  // shift 31 is partly inside: 255 << 31 cut to 32 bits is 0x80000000, stored as 00 00 00 80.
  const PixelFormat hostile = {32, 24, 0, 1, 65535, 0, 255, 200, 40, 31};
  vncEncoder enc;
  enc.UseLocalFormat(kRgb888, 1);
  ASSERT_TRUE(enc.UseRemoteFormat(hostile));
  const std::vector<std::uint8_t> fb = {0xFF, 0xFF, 0xFF, 0x00};
  std::vector<std::uint8_t> got(4);
  ASSERT_TRUE(enc.TranslatePixels(fb, got, {0, 0, 1, 1}));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 0, 0, 0x80}));  // only blue's top bit at shift 31
}

// BGR233 as fixed values worked out by hand, not through the reference.
TEST(Bgr233, FormatAndPixelValues) {
  EXPECT_EQ(BGR233, (PixelFormat{8, 8, 0, 1, 7, 7, 3, 0, 3, 6}));
  vncEncoder enc;
  enc.UseLocalFormat(kRgb888, 7);
  // Asking for a palettised format on a true-colour screen is what selects BGR233 here.
  ASSERT_TRUE(enc.UseRemoteFormat(kPalette8));
  // white, red, green, blue, red 18 (rounds to 0), red 19 (rounds to 1), grey 128
  const std::vector<std::uint8_t> fb = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0,
                                        0, 0, 18, 0, 0, 0, 19, 0, 128, 128, 128, 0};
  std::vector<std::uint8_t> got(7);
  ASSERT_TRUE(enc.TranslatePixels(fb, got, {0, 0, 7, 1}));
  // Channels are rounded to nearest: 18 * 7 / 255 is 0.49 and gives 0, 19 * 7 / 255 is 0.52 and
  // gives 1. Grey 128 gives 3.51, so 4, for red and green and 1.51, so 2, for blue, packed as
  // 0xA4.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0xFF, 0x07, 0x38, 0xC0, 0x00, 0x01, 0x04 | 0x04 << 3 | 0x02 << 6}));
}

// The viewer shows indexes, so it needs a palette that turns each BGR233 byte back into a colour.
// The screen's own format has no part in the expected values.
TEST(Bgr233, RemotePaletteForTrueColourScreen) {
  vncEncoder enc;
  enc.UseLocalFormat(kRgb565, 4);
  ASSERT_TRUE(enc.UseRemoteFormat(kPalette8));
  std::array<std::uint8_t, vncEncoder::kPaletteBytes> pal{};
  ASSERT_TRUE(enc.BuildRemotePalette(pal));
  for (unsigned i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    // Entries are stored blue, green, red, zero. Integer division cuts the fraction: blue level 1
    // gives 85, and red or green level 1 gives 255 / 7 = 36.
    EXPECT_EQ(pal[i * 4 + 0], ((i >> 6) & 3) * 255 / 3);  // blue
    EXPECT_EQ(pal[i * 4 + 1], ((i >> 3) & 7) * 255 / 7);  // green
    EXPECT_EQ(pal[i * 4 + 2], (i & 7) * 255 / 7);         // red
    EXPECT_EQ(pal[i * 4 + 3], 0);
  }
  // Two entries spelled out as numbers, independent of the formula above: entry 255 has each
  // channel at its top level, and entry 1 has red at level 1 alone.
  EXPECT_EQ((std::vector<std::uint8_t>(pal.begin() + 1020, pal.end())), (std::vector<std::uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ((std::vector<std::uint8_t>(pal.begin() + 4, pal.begin() + 8)), (std::vector<std::uint8_t>{0, 0, 36, 0}));
}

// A true-colour viewer has no use for a palette, and the false result is how the caller learns
// that there is none to send.
TEST(Bgr233, NoPaletteForTrueColourViewer) {
  vncEncoder enc;
  enc.UseLocalFormat(kRgb888, 4);
  ASSERT_TRUE(enc.UseRemoteFormat(kRgb565));
  std::array<std::uint8_t, vncEncoder::kPaletteBytes> pal{};
  EXPECT_FALSE(enc.BuildRemotePalette(pal));
}

// A palettised screen: the screen's palette (16 entries here) and the fallback pattern after it.
std::vector<win::PALETTEENTRY> SixteenColours() {
  std::vector<win::PALETTEENTRY> p;
  // The three channels change at different rates, so swapped channels would show: entry 1 is 17,
  // 242, 8 and entry 15 is 255, 60, 78.
  for (unsigned i = 0; i < 16; ++i)
    p.push_back({std::uint8_t(i * 17), std::uint8_t(255 - i * 13), std::uint8_t(i * 5 + 3), 0});
  return p;
}

// The expected colour of any index. The first branch repeats the formulas of SixteenColours, so
// the two must be changed together. From 16 on, the low three bits switch red, green and blue: 17
// is pure red, and 200 is black.
void PaletteColour(unsigned i, unsigned& r, unsigned& g, unsigned& b) {
  if (i < 16) {
    r = i * 17, g = 255 - i * 13, b = i * 5 + 3;
  } else {
    r = (i & 1) ? 255 : 0, g = (i & 2) ? 255 : 0, b = (i & 4) ? 255 : 0;
  }
}

class ColourMapTest : public testing::TestWithParam<NamedFormat> {};

TEST_P(ColourMapTest, PalettisedScreenToTrueColourViewer) {
  const PixelFormat& out = GetParam().pf;
  vncEncoder enc;
  // Set before the local format, so that the palette is available whenever the encoder comes to
  // read it.
  enc.SetSystemPaletteSource(SixteenColours);
  enc.UseLocalFormat(kPalette8, 16);
  ASSERT_TRUE(enc.UseRemoteFormat(out));
  std::vector<std::uint8_t> fb(256);
  // Each pixel's value equals its position, 16 * y + x, so the colour expected at a place follows
  // from its coordinates.
  for (unsigned i = 0; i < 256; ++i) fb[i] = std::uint8_t(i);
  // Rows of 16 pixels; an unaligned rectangle over the palette's end and the fallback entries.
  const rfb::UpdateRect r{3, 0, 14, 3};
  // The three rows read indexes 3 to 13 from the palette, then 19 to 29 and 35 to 45 from the
  // fallback pattern.
  std::vector<std::uint8_t> want;
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x) {
      unsigned cr, cg, cb;
      PaletteColour(unsigned(y * 16 + x), cr, cg, cb);
      oracle::Put(want, oracle::FromRgb(cr, cg, cb, out), out);
    }
  std::vector<std::uint8_t> got(want.size());
  ASSERT_TRUE(enc.TranslatePixels(fb, got, r));
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Viewers, ColourMapTest,
                         testing::Values(NamedFormat{"rgb888", kRgb888}, NamedFormat{"bgr888big", kBgr888Big},
                                         NamedFormat{"rgb565big", kRgb565Big}, NamedFormat{"rgb332", kRgb332}),
                         [](const auto& p) { return std::string(p.param.name); });

// When both sides use indexes, pixels pass unchanged and the colours travel in the palette
// instead, so the palette sent must be the screen's own and not the BGR233 one.
TEST(ColourMap, PalettisedScreenAndViewerCopyAndShareThePalette) {
  vncEncoder enc;
  enc.SetSystemPaletteSource(SixteenColours);
  enc.UseLocalFormat(kPalette8, 4);
  ASSERT_TRUE(enc.UseRemoteFormat(kPalette8));
  const std::vector<std::uint8_t> fb = {0, 1, 200, 255};
  std::vector<std::uint8_t> got(4);
  ASSERT_TRUE(enc.TranslatePixels(fb, got, {0, 0, 4, 1}));
  EXPECT_EQ(got, fb);
  std::array<std::uint8_t, vncEncoder::kPaletteBytes> pal{};
  ASSERT_TRUE(enc.BuildRemotePalette(pal));
  // Covers the 16 screen entries and the 240 fallback entries after them, in the same blue, green,
  // red, zero order as the BGR233 palette.
  for (unsigned i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    unsigned r, g, b;
    PaletteColour(i, r, g, b);
    EXPECT_EQ(pal[i * 4 + 0], b);
    EXPECT_EQ(pal[i * 4 + 1], g);
    EXPECT_EQ(pal[i * 4 + 2], r);
    EXPECT_EQ(pal[i * 4 + 3], 0);
  }
}

TEST(ColourMap, WithoutScreenPaletteEveryEntryIsTheFallback) {
  vncEncoder enc;  // no palette source
  enc.UseLocalFormat(kPalette8, 8);
  ASSERT_TRUE(enc.UseRemoteFormat(kRgb888));
  std::vector<std::uint8_t> fb = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<std::uint8_t> got(32);
  ASSERT_TRUE(enc.TranslatePixels(fb, got, {0, 0, 8, 1}));
  // Bit 0 of the index switches red, bit 1 green and bit 2 blue, so index 1 is 0xFF0000, index 4
  // is 0x0000FF and index 6 is 0x00FFFF.
  const std::uint32_t want[] = {0x000000, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(oracle::Get(&got[i * 4], 32), want[i]) << i;
}

}  // namespace
