// The ZRLE encoder: tiling, each subencoding and its choice, run lengths, compact pixels of every
// kind of 32-bit format, and one zlib stream across rectangles, decoded by the test's decoder.
#include "morvex/encoders/vncEncodeZRLE.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rdr/Exception.h"
#include "tests/unit/morvex/encoders/rfb_decoders.h"
#include "tests/unit/morvex/encoders/screen_content.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using rfb::PixelFormat;

constexpr PixelFormat kScreen = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
constexpr PixelFormat kLowLE = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
constexpr PixelFormat kHighLE = {32, 24, 0, 1, 255, 255, 255, 24, 16, 8};
constexpr PixelFormat kLowBE = {32, 24, 1, 1, 255, 255, 255, 16, 8, 0};
constexpr PixelFormat kHighBE = {32, 24, 1, 1, 255, 255, 255, 24, 16, 8};
constexpr PixelFormat kBothEnds = {32, 24, 0, 1, 255, 255, 255, 24, 8, 0};
constexpr PixelFormat kDepth32 = {32, 32, 0, 1, 255, 255, 255, 16, 8, 0};
constexpr PixelFormat kRgb565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
constexpr PixelFormat kRgb555Big = {16, 15, 1, 1, 31, 31, 31, 10, 5, 0};
constexpr PixelFormat kBgr233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};

struct Session {
  Session(int width, int height, const PixelFormat& viewer, Bytes pixels)
      : w(width), h(height), screen(std::move(pixels)) {
    enc.UseLocalFormat(kScreen, w);
    EXPECT_TRUE(enc.UseRemoteFormat(viewer));
    dest.resize(enc.BufferSizeFor(w, h));
    fb = decode::Framebuffer(w, h, enc.TranslatedFormat());
  }
  Bytes Encode(const rfb::UpdateRect& r) {
    const std::size_t n = enc.EncodeRect(screen, dest, r);
    return Bytes(dest.begin(), dest.begin() + long(n));
  }
  void Decode(const Bytes& bytes) {
    decode::Reader rd(bytes);
    zrle.DecodeRects(rd, 1, fb);
    EXPECT_EQ(rd.Left(), 0u);
  }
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
  vncEncodeZRLE enc;
  Bytes dest;
  decode::ZrleDecoder zrle;
  decode::Framebuffer fb{0, 0, {}};  // in the viewer's format once the encoder has it
};

Bytes Fill(int w, int h, std::uint32_t (*colour)(int x, int y)) {
  Bytes out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(colour(x, y) >> (8 * b)));
  return out;
}

TEST(vncEncodeZRLE, CompactPixelsFollowTheStandardRule) {
  struct Case {
    const char* name;
    PixelFormat pf;
    std::size_t size;
    Bytes pixel;  // colour 0x112233 as a compact pixel
  };
  const Case cases[] = {
      {"colour in the low bytes, little-endian: blue green red", kLowLE, 3, {0x33, 0x22, 0x11}},
      {"colour in the high bytes, little-endian: first byte dropped", kHighLE, 3, {0x33, 0x22, 0x11}},
      {"colour in the low bytes, big-endian: first byte dropped", kLowBE, 3, {0x11, 0x22, 0x33}},
      {"colour in the high bytes, big-endian: first three bytes", kHighBE, 3, {0x11, 0x22, 0x33}},
      {"both ends used: whole pixel", kBothEnds, 4, {0x33, 0x22, 0x00, 0x11}},
      {"depth 32: whole pixel", kDepth32, 4, {0x33, 0x22, 0x11, 0x00}},
      {"16 bits", kRgb565, 2, {}},
      {"8 bits", kBgr233, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vncEncodeZRLE::CompactPixelSize(c.pf), c.size);
    // A solid tile inflates to the subencoding 1 and one compact pixel.
    Session s(8, 8, c.pf, Fill(8, 8, [](int, int) { return 0x112233u; }));
    s.Decode(s.Encode({0, 0, 8, 8}));
    ASSERT_EQ(s.zrle.lastInflated.size(), 1 + c.size);
    EXPECT_EQ(s.zrle.lastInflated[0], 1);
    if (!c.pixel.empty()) {
      EXPECT_EQ(Bytes(s.zrle.lastInflated.begin() + 1, s.zrle.lastInflated.end()), c.pixel);
    }
    EXPECT_EQ(s.fb.pixels, s.Translated());
  }
}

TEST(vncEncodeZRLE, RectanglesAreTiledBy64) {
  Session s(100, 70, kRgb565, content::Picture(content::Kind::kNoise, 100, 70));
  const Bytes out = s.Encode({0, 0, 100, 70});
  ASSERT_GE(out.size(), 16u);
  const std::size_t len = std::size_t(out[12]) << 24 | out[13] << 16 | out[14] << 8 | out[15];
  EXPECT_EQ(out.size(), 16 + len);
  s.Decode(out);
  // Noise: every tile raw, of 64 × 64, 36 × 64, 64 × 6 and 36 × 6 pixels.
  EXPECT_EQ(s.zrle.stats.subencodings, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(s.zrle.lastInflated.size(), 4 + (64 * 64 + 36 * 64 + 64 * 6 + 36 * 6) * 2u);
  EXPECT_EQ(s.fb.pixels, s.Translated());
}

TEST(vncEncodeZRLE, TwoColoursInColumnsArePackedOneBitAPixel) {
  Session s(10, 3, kLowLE, Fill(10, 3, [](int x, int) { return x % 2 ? 0xFFFFFFu : 0x000000u; }));
  s.Decode(s.Encode({0, 0, 10, 3}));
  // Subencoding 2, palette black then white, then per row 0101010101 padded: 0x55, 0x40.
  const Bytes expected = {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x55, 0x40, 0x55, 0x40, 0x55, 0x40};
  EXPECT_EQ(s.zrle.lastInflated, expected);
  EXPECT_EQ(s.fb.pixels, s.Translated());
}

TEST(vncEncodeZRLE, LongRunsSplitTheirLengthInto255s) {
  // 64 × 5: a run of 300 red pixels, then 20 blue: two runs are cheapest as plain run-length.
  Session s(64, 5, kLowLE, Fill(64, 5, [](int x, int y) { return y * 64 + x < 300 ? 0xFF0000u : 0x0000FFu; }));
  s.Decode(s.Encode({0, 0, 64, 5}));
  EXPECT_EQ(s.zrle.lastInflated, (Bytes{128, 0x00, 0x00, 0xFF, 255, 44, 0xFF, 0x00, 0x00, 19}));
  EXPECT_EQ(s.fb.pixels, s.Translated());

  // The same run followed by single pixels of two colours: palette run-length, where a single
  // pixel is its bare index.
  Session p(64, 5, kLowLE, Fill(64, 5, [](int x, int y) {
    const int i = y * 64 + x;
    return i < 300 ? 0xFF0000u : i % 2 ? 0x00FF00u : 0x0000FFu;
  }));
  p.Decode(p.Encode({0, 0, 64, 5}));
  Bytes expected = {131, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 128 + 0, 255, 44};
  for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {1, 2});
  EXPECT_EQ(p.zrle.lastInflated, expected);
  EXPECT_EQ(p.fb.pixels, p.Translated());

  // Without a palette (plain run-length) the pixel goes before each run: two colours alternating
  // in runs of 3 would be cheaper with a palette, so use a tile of more than 127 colours in runs.
  Session t(64, 64, kLowLE, Fill(64, 64, [](int x, int y) { return std::uint32_t((y * 64 + x) / 16) * 0x010101u; }));
  t.Decode(t.Encode({0, 0, 64, 64}));
  EXPECT_EQ(t.zrle.stats.subencodings, std::vector<int>{128});
  ASSERT_GE(t.zrle.lastInflated.size(), 5u);
  EXPECT_EQ(Bytes(t.zrle.lastInflated.begin(), t.zrle.lastInflated.begin() + 5), (Bytes{128, 0, 0, 0, 15}));
  EXPECT_EQ(t.fb.pixels, t.Translated());
}

TEST(vncEncodeZRLE, ManyColoursNeverUseAPalette) {
  // 200 colours in a tile: raw or plain run-length only.
  Session s(64, 64, kLowLE, Fill(64, 64, [](int x, int y) { return content::Hash(std::uint32_t(y * 64 + x)) % 200 * 0x000101u; }));
  s.Decode(s.Encode({0, 0, 64, 64}));
  ASSERT_EQ(s.zrle.stats.subencodings.size(), 1u);
  EXPECT_TRUE(s.zrle.stats.subencodings[0] == 0 || s.zrle.stats.subencodings[0] == 128);
  EXPECT_EQ(s.fb.pixels, s.Translated());
}

TEST(vncEncodeZRLE, ContentOfEveryKindDecodesInEveryFormat) {
  constexpr int kW = 150, kH = 90;
  for (const PixelFormat& pf : {kLowLE, kHighBE, kBothEnds, kRgb565, kRgb555Big, kBgr233}) {
    for (const content::Kind kind : content::kAllKinds) {
      SCOPED_TRACE(std::string(content::Name(kind)) + " at " + std::to_string(pf.bitsPerPixel));
      Session s(kW, kH, pf, content::Picture(kind, kW, kH));
      s.Decode(s.Encode({0, 0, kW, kH}));
      // Later rectangles continue the same zlib stream.
      for (int round = 1; round <= 3; ++round) {
        content::Repaint(s.screen, kind, kW, kH, 11 * round, 5 * round, 70, 40, std::uint32_t(round));
        s.Decode(s.Encode({11 * round, 5 * round, 11 * round + 70, 5 * round + 40}));
      }
      EXPECT_EQ(s.fb.pixels, s.Translated());
    }
  }
}

TEST(vncEncodeZRLE, TextUsesPalettesAndRuns) {
  Session s(128, 128, kLowLE, content::Picture(content::Kind::kText, 128, 128));
  s.Decode(s.Encode({0, 0, 128, 128}));
  EXPECT_EQ(s.zrle.stats.raw, 0);
  EXPECT_GT(s.zrle.stats.packed + s.zrle.stats.paletteRle, 0);
  EXPECT_EQ(s.fb.pixels, s.Translated());
}

TEST(vncEncodeZRLE, BadRectanglesAndSmallBuffersThrow) {
  Session s(16, 16, kLowLE, content::Picture(content::Kind::kNoise, 16, 16));
  Bytes out(s.dest.size());
  EXPECT_THROW(s.enc.EncodeRect(s.screen, out, {0, 0, 17, 16}), rdr::Exception);
  EXPECT_THROW(s.enc.EncodeRect(s.screen, out, {0, 8, 16, 17}), rdr::Exception);
  Bytes small(20);
  EXPECT_THROW(s.enc.EncodeRect(s.screen, small, {0, 0, 16, 16}), rdr::Exception);
  EXPECT_EQ(s.enc.BufferSizeFor(16, 16), 16u * 4 * 16 * 3 / 2 + 28);
}

}  // namespace
