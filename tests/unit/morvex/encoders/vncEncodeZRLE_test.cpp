// The ZRLE encoder: tiling, each subencoding and its choice, run lengths, compact pixels of every
// kind of 32-bit format, and one zlib stream across rectangles, decoded by the test's decoder.
#include "morvex/encoders/vncEncodeZRLE.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "morvex/encoders/ZrleRuns.h"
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

template <typename Colour>  // std::uint32_t (int x, int y)
Bytes Fill(int w, int h, Colour colour) {
  Bytes out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(colour(x, y) >> (8 * b)));
  return out;
}

// The tile stream of rect by the rule, one pixel at a time on the viewer's pixels (rows of width
// w): the oracle that every coder of the encoder (per pixel size and compact pixel) must match.
Bytes OracleTiles(const Bytes& viewer, int w, const rfb::UpdateRect& rect, const PixelFormat& pf) {
  const std::size_t bpp = pf.bitsPerPixel / 8u, cp = vncEncodeZRLE::CompactPixelSize(pf);
  const std::size_t offset = cp == 3 && !vncEncodeZRLE::CompactPixelFirstBytes(pf) ? 1 : 0;
  Bytes out;
  for (int ty = rect.y1; ty < rect.y2; ty += 64) {
    for (int tx = rect.x1; tx < rect.x2; tx += 64) {
      const int tw = std::min(64, rect.x2 - tx), th = std::min(64, rect.y2 - ty);
      std::vector<Bytes> px;  // the compact pixels, row by row
      for (int y = ty; y < ty + th; ++y)
        for (int x = tx; x < tx + tw; ++x) {
          const auto at = viewer.begin() + long((std::size_t(y) * w + x) * bpp + offset);
          px.emplace_back(at, at + long(cp));
        }
      const std::size_t n = px.size();
      std::vector<Bytes> palette;
      std::size_t paletteSize = 0, runs = 0, singles = 0;
      const auto insert = [&](const Bytes& c) {
        if (paletteSize >= 127) {
          ++paletteSize;
        } else if (std::find(palette.begin(), palette.end(), c) == palette.end()) {
          palette.push_back(c);
          ++paletteSize;
        }
      };
      for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && px[j] == px[i]) ++j;
        (j - i == 1 ? singles : runs) += 1;
        insert(px[i]);
        i = j;
      }
      const auto index = [&](const Bytes& c) {
        return std::uint8_t(std::find(palette.begin(), palette.end(), c) - palette.begin());
      };
      if (paletteSize == 1) {
        out.push_back(1);
        out.insert(out.end(), px[0].begin(), px[0].end());
        continue;
      }
      const std::size_t raw = n * cp, plainRle = (cp + 1) * (runs + singles);
      bool rle = plainRle < raw, usePalette = false;
      std::size_t best = std::min(plainRle, raw), bits = 0;
      if (paletteSize <= 127) {
        if (cp * paletteSize + 2 * runs + singles < best) {
          rle = usePalette = true;
          best = cp * paletteSize + 2 * runs + singles;
        }
        bits = paletteSize <= 2 ? 1 : paletteSize <= 4 ? 2 : 4;
        if (paletteSize <= 16 && cp * paletteSize + n * bits / 8 < best) {
          rle = false;
          usePalette = true;
        }
      }
      out.push_back(std::uint8_t((rle ? 128 : 0) + (usePalette ? paletteSize : 0)));
      if (usePalette)
        for (const Bytes& c : palette) out.insert(out.end(), c.begin(), c.end());
      const auto putLength = [&](std::size_t length) {
        for (length -= 1; length >= 255; length -= 255) out.push_back(255);
        out.push_back(std::uint8_t(length));
      };
      if (rle) {
        for (std::size_t i = 0; i < n;) {
          std::size_t j = i + 1;
          while (j < n && px[j] == px[i]) ++j;
          if (!usePalette) {
            out.insert(out.end(), px[i].begin(), px[i].end());
            putLength(j - i);
          } else if (j - i <= 2) {
            out.insert(out.end(), j - i, index(px[i]));
          } else {
            out.push_back(std::uint8_t(128 + index(px[i])));
            putLength(j - i);
          }
          i = j;
        }
      } else if (usePalette) {
        for (int y = 0; y < th; ++y) {
          unsigned byte = 0, filled = 0;
          for (int x = 0; x < tw; ++x) {
            byte = byte << bits | index(px[std::size_t(y) * tw + x]);
            if ((filled += unsigned(bits)) == 8) {
              out.push_back(std::uint8_t(byte));
              byte = filled = 0;
            }
          }
          if (filled > 0) out.push_back(std::uint8_t(byte << (8 - filled)));
        }
      } else {
        for (const Bytes& c : px) out.insert(out.end(), c.begin(), c.end());
      }
    }
  }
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
  // Far beyond the framebuffer: refused before anything is sized by it.
  EXPECT_THROW(s.enc.EncodeRect(s.screen, out, {0, 0, 1 << 30, 16}), rdr::Exception);
  EXPECT_THROW(s.enc.EncodeRect(s.screen, out, {0, 0, 16, 1 << 30}), rdr::Exception);
  Bytes small(20);
  EXPECT_THROW(s.enc.EncodeRect(s.screen, small, {0, 0, 16, 16}), rdr::Exception);
  EXPECT_EQ(s.enc.BufferSizeFor(16, 16), 16u * 4 * 16 * 3 / 2 + 28);
}

TEST(vncEncodeZRLE, EveryCoderMatchesTheRuleOnEveryContent) {
  // Each pixel size and compact pixel form has its own coder; each content reaches other
  // subencodings and tile edges (150 × 90: tiles of 64, 22 and 26 pixels, tails of packed rows).
  struct Format {
    const char* name;
    PixelFormat pf;
  };
  const Format formats[] = {
      {"8 bits", kBgr233},
      {"16 bits little-endian", kRgb565},
      {"16 bits big-endian", kRgb555Big},
      {"3 of 4 bytes, first three (low, little-endian)", kLowLE},
      {"3 of 4 bytes, first three (high, big-endian)", kHighBE},
      {"3 of 4 bytes, last three (high, little-endian)", kHighLE},
      {"3 of 4 bytes, last three (low, big-endian)", kLowBE},
      {"4 bytes (both ends)", kBothEnds},
      {"4 bytes (depth 32)", kDepth32},
  };
  struct Content {
    const char* name;
    Bytes pixels;
  };
  constexpr int kW = 150, kH = 90;
  const auto columns = [](int colours, int width) {
    return [=](int x, int y) { return std::uint32_t((x / width + y / 7) % colours) * 0x3F2F1Fu & 0xFFFFFFu; };
  };
  std::vector<Content> contents;
  for (const content::Kind kind : content::kAllKinds)
    contents.push_back({content::Name(kind), content::Picture(kind, kW, kH)});
  const struct {
    const char* name;
    int colours, width;
  } packed[] = {{"2 colours: 1 bit", 2, 1}, {"4 colours: 2 bits", 4, 1}, {"3 colours in pairs", 3, 2},
                {"16 colours: 4 bits", 16, 1}, {"9 colours in runs of 3", 9, 3}, {"17 colours in runs of 5", 17, 5},
                {"40 colours in runs of 9", 40, 9}};
  for (const auto& p : packed) contents.push_back({p.name, Fill(kW, kH, columns(p.colours, p.width))});
  // Long runs across rows: lengths above 255 and the whole tile but one pixel.
  contents.push_back(
      {"long runs", Fill(kW, kH, [](int x, int y) { return (y * kW + x) / 700 % 2 ? 0xFFFFFFu : 0x102030u; })});
  contents.push_back(
      {"one odd pixel", Fill(kW, kH, [](int x, int y) { return x == 63 && y == 63 ? 0xFF0000u : 0x00FF00u; })});
  // 127 colours, then a colour already seen: the palette overflows; 126 and a repeat do not.
  for (const int distinct : {126, 127}) {
    contents.push_back({distinct == 127 ? "127 colours and a repeat" : "126 colours and a repeat",
                        Fill(kW, kH, [distinct](int x, int y) {
                          const int i = y % 64 * 64 + x % 64;  // in the tile, row by row
                          return std::uint32_t(i < distinct ? i : 0) * 0x020406u + 0x010101u;
                        })});
    // The repeat is the colour of the run before the last: known without the hash below 127.
    contents.push_back({distinct == 127 ? "127 colours and the one before the last" : "126 colours and the one before the last",
                        Fill(kW, kH, [distinct](int x, int y) {
                          const int i = y % 64 * 64 + x % 64;
                          return std::uint32_t(i < distinct ? i : distinct - 2) * 0x020406u + 0x010101u;
                        })});
  }
  // Too many colours for a palette, in runs of 6 and of 2: plain run-length or raw by the pixel
  // size (with one-byte pixels, runs of 2 cost raw's bytes); the choice is the rule's.
  for (const int run : {6, 2})
    contents.push_back({run == 6 ? "200 colours in runs of 6" : "200 colours in runs of 2",
                        Fill(kW, kH, [run](int x, int y) { return std::uint32_t((y * kW + x) / run % 200) * 0x010203u; })});
  // Text-like: two colours taking turns, with a third now and then.
  contents.push_back({"alternating colours", Fill(kW, kH, [](int x, int y) {
                        return (x + y) % 11 == 0 ? 0x00FF00u : (x / 2 + y) % 2 ? 0xFFFFFFu : 0x000080u;
                      })});
  for (const Format& f : formats) {
    for (const Content& c : contents) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      Session s(kW, kH, f.pf, c.pixels);
      s.Decode(s.Encode({0, 0, kW, kH}));
      EXPECT_EQ(s.zrle.lastInflated, OracleTiles(s.Translated(), kW, {0, 0, kW, kH}, f.pf));
      EXPECT_EQ(s.fb.pixels, s.Translated());
      // A rectangle off the tile grid, later in the same stream.
      s.Decode(s.Encode({7, 5, 140, 83}));
      EXPECT_EQ(s.zrle.lastInflated, OracleTiles(s.Translated(), kW, {7, 5, 140, 83}, f.pf));
    }
  }
}

TEST(vncEncodeZRLE, WiderRectanglesAfterNarrowOnesStayExact) {
  // Each row of tiles is translated into a band as wide as the rectangle; it grows when needed.
  constexpr int kW = 300, kH = 140;
  Session s(kW, kH, kLowLE, content::Picture(content::Kind::kText, kW, kH));
  for (const rfb::UpdateRect& r : {rfb::UpdateRect{10, 3, 40, 70}, rfb::UpdateRect{0, 0, 200, 140},
                                   rfb::UpdateRect{1, 1, 300, 139}, rfb::UpdateRect{250, 60, 300, 61},
                                   rfb::UpdateRect{0, 0, 300, 140}}) {
    SCOPED_TRACE(std::to_string(r.x1) + "," + std::to_string(r.y1) + "-" + std::to_string(r.x2) + "," +
                 std::to_string(r.y2));
    s.Decode(s.Encode(r));
    EXPECT_EQ(s.zrle.lastInflated, OracleTiles(s.Translated(), kW, r, kLowLE));
  }
  EXPECT_EQ(s.fb.pixels, s.Translated());
}

// Run ends found 16 pixels at a time against pixel by pixel, for each pixel size, tile length
// (whole words, parts of words, one pixel) and content; the pixels read after the tile differ.
template <typename Pixel>
void CheckRunEnds() {
  constexpr std::size_t kMax = 4096;
  std::mt19937 random(7);
  const std::size_t lengths[] = {1, 2, 15, 16, 17, 63, 64, 65, 100, 22 * 64, 26 * 26, 4095, 4096};
  const struct {
    const char* name;
    std::uint32_t (*pixel)(std::size_t i, std::mt19937& r);
  } contents[] = {
      {"one colour", [](std::size_t, std::mt19937&) { return 0x123456u; }},
      {"all different", [](std::size_t i, std::mt19937&) { return std::uint32_t(i * 0x01010101u + 1); }},
      {"three colours at random", [](std::size_t, std::mt19937& r) { return std::uint32_t(r() % 3) * 0x40404040u; }},
      {"runs of 1 to 70", [](std::size_t i, std::mt19937&) { return std::uint32_t(i * i / 4901 % 5); }},
      {"differing in the top bits only", [](std::size_t i, std::mt19937& r) {
         return (i % 9 < 4 ? 0x80008000u : 0u) | (r() % 2 ? 0x80u : 0u) | 0x11u;
       }},
  };
  for (const auto& c : contents) {
    for (const std::size_t n : lengths) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(sizeof(Pixel)) + " bytes, " + std::to_string(n));
      std::vector<Pixel> data(kMax + zrle::kRunEndsSlack);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = Pixel(c.pixel(i, random));
      for (std::size_t i = n; i < data.size(); ++i) data[i] = i % 2 ? data[n - 1] : Pixel(~data[n - 1]);
      std::uint64_t ends[zrle::kEndWords];
      std::fill(std::begin(ends), std::end(ends), 0x5555555555555555u);
      const std::size_t words = zrle::RunEnds(data.data(), n, ends);
      ASSERT_EQ(words, (n + 63) / 64);
      for (std::size_t i = 0; i < words * 64; ++i) {
        const bool expected = i < n && (i == n - 1 || data[i] != data[i + 1]);
        ASSERT_EQ((ends[i / 64] >> (i % 64)) & 1, expected ? 1u : 0u) << "pixel " << i;
      }
    }
  }
}

TEST(ZrleRuns, RunEndsMatchThePixelByPixelRule) {
  CheckRunEnds<std::uint8_t>();
  CheckRunEnds<std::uint16_t>();
  CheckRunEnds<std::uint32_t>();
}

// Rows packed 8 indices at a time against index by index, for each index size and row width.
template <int Bits>
void CheckPackRow() {
  std::mt19937 random(11);
  for (int w = 1; w <= 64; ++w) {
    SCOPED_TRACE(std::to_string(Bits) + " bits, width " + std::to_string(w));
    for (int round = 0; round < 4; ++round) {
      // Indices of the row, then those of the next row, which must not leak in.
      std::vector<std::uint8_t> row(std::size_t(w) + 8);
      for (std::uint8_t& v : row) v = std::uint8_t(round == 0 ? (1 << Bits) - 1 : random() % (1u << Bits));
      Bytes expected;
      unsigned byte = 0, filled = 0;
      for (int x = 0; x < w; ++x) {
        byte = byte << Bits | row[std::size_t(x)];
        if ((filled += Bits) == 8) {
          expected.push_back(std::uint8_t(byte));
          byte = filled = 0;
        }
      }
      if (filled > 0) expected.push_back(std::uint8_t(byte << (8 - filled)));
      Bytes out(64, 0xA5);
      const std::uint8_t* end = zrle::PackRow<Bits>(row.data(), w, out.data());
      ASSERT_EQ(std::size_t(end - out.data()), expected.size());
      out.resize(expected.size());
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(ZrleRuns, PackedRowsMatchTheIndexByIndexRule) {
  CheckPackRow<1>();
  CheckPackRow<2>();
  CheckPackRow<4>();
}

TEST(vncEncodeZRLE, LargeRectanglesAreDeflatedInPiecesOfOneStream) {
  // Noise codes to more than the plain buffer, so deflate takes several pieces before the flush.
  constexpr int kW = 800, kH = 480;
  for (const PixelFormat& pf : {kLowLE, kBothEnds}) {
    Session s(kW, kH, pf, content::Picture(content::Kind::kNoise, kW, kH));
    s.Decode(s.Encode({0, 0, kW, kH}));
    ASSERT_GT(s.zrle.lastInflated.size(), 3 * vncEncodeZRLE::kPlainBufferSize);
    EXPECT_EQ(s.zrle.lastInflated, OracleTiles(s.Translated(), kW, {0, 0, kW, kH}, pf));
    EXPECT_EQ(s.fb.pixels, s.Translated());
    content::Repaint(s.screen, content::Kind::kPhoto, kW, kH, 30, 20, 500, 300, 1);
    s.Decode(s.Encode({30, 20, 530, 320}));
    EXPECT_EQ(s.zrle.lastInflated, OracleTiles(s.Translated(), kW, {30, 20, 530, 320}, pf));
    EXPECT_EQ(s.fb.pixels, s.Translated());
  }
}

}  // namespace
