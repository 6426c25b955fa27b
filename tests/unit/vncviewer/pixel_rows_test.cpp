// The decoders' whole-row paths against the general rule they replace: the pixel converter
// against PixelToColour for every pixel size and form, and the framebuffer's area writes against
// pixel-by-pixel drawing and the drawing layer's block transfer, for aligned, unaligned and
// clipped areas.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/BasicDecoders.h"
#include "vncviewer/decoders/PixelRows.h"
#include "win/gdi/Blit.h"
#include "win/gdi/Gdi.h"

namespace {

using decoders::FbPixel;
using decoders::PixelConverter;
using Kind = PixelConverter::Kind;

// Each maximum is the largest value of its channel and each shift the position of its lowest bit,
// so 5-6-5 with red at shift 11 puts full red at 31 << 11 = 0xF800. A 32-bit pixel gets a depth of
// 24, while other sizes use all their bits.
rfb::PixelFormat Format(int bpp, int rMax, int gMax, int bMax, int rs, int gs, int bs) {
  rfb::PixelFormat f;
  f.bitsPerPixel = std::uint8_t(bpp);
  f.depth = std::uint8_t(bpp == 32 ? 24 : bpp);
  f.trueColour = 1;
  f.redMax = std::uint16_t(rMax), f.greenMax = std::uint16_t(gMax), f.blueMax = std::uint16_t(bMax);
  f.redShift = std::uint8_t(rs), f.greenShift = std::uint8_t(gs), f.blueShift = std::uint8_t(bs);
  return f;
}

struct FormatCase {
  const char* name;
  rfb::PixelFormat pf;
  Kind kind;
};

// Each entry names the form the converter must choose: kSame for 8-bit channels at 16, 8 and 0,
// kByteShifts for 8-bit channels elsewhere within the pixel, and kTables for other widths or a
// shift beyond the pixel. Entries 0 and 6 are also picked by index in a later test, so new formats
// belong at the end.
const FormatCase kFormats[] = {
    {"32 the framebuffer's own", Format(32, 255, 255, 255, 16, 8, 0), Kind::kSame},
    {"32 red low (libvncclient's)", Format(32, 255, 255, 255, 0, 8, 16), Kind::kByteShifts},
    {"32 colours in the high bytes", Format(32, 255, 255, 255, 24, 16, 8), Kind::kByteShifts},
    {"32 odd shifts", Format(32, 255, 255, 255, 0, 10, 20), Kind::kByteShifts},
    {"32 ten-bit channels", Format(32, 1023, 1023, 1023, 20, 10, 0), Kind::kTables},
    {"24 bits per pixel", Format(24, 255, 255, 255, 16, 8, 0), Kind::kSame},
    {"16 5-6-5", Format(16, 31, 63, 31, 11, 5, 0), Kind::kTables},
    {"16 5-5-5", Format(16, 31, 31, 31, 10, 5, 0), Kind::kTables},
    {"8 3-3-2", Format(8, 7, 7, 3, 0, 3, 6), Kind::kTables},
    {"8 with a channel of maximum 0", Format(8, 7, 0, 3, 0, 3, 6), Kind::kTables},
    {"32 with a channel beyond the pixel", Format(32, 255, 255, 255, 16, 8, 40), Kind::kTables},
    {"16 with a channel beyond the pixel", Format(16, 31, 63, 31, 11, 5, 33), Kind::kTables},
};

// The rule every decoder used to apply pixel by pixel.
FbPixel General(const rfb::PixelFormat& pf, std::uint32_t v) {
  return decoders::ColourToFb(decoders::PixelToColour(pf, v));
}

// Pixels of one or two bytes are tested exhaustively, with 256 or 65536 values. Wider ones get
// 5000 scattered values and five edge patterns.
std::vector<std::uint32_t> Values(int bpp) {
  std::vector<std::uint32_t> v;
  if (bpp <= 2) {
    for (std::uint32_t i = 0; i < (1u << (8 * bpp)); ++i) v.push_back(i);
    return v;
  }
  std::uint32_t x = 0x12345678;
  for (int i = 0; i < 5000; ++i) {
    // Unsigned arithmetic wraps at 32 bits, and the fixed start gives the same sequence on each
    // run, so a failure can be repeated.
    x = x * 1664525u + 1013904223u;
    v.push_back(x);
  }
  for (std::uint32_t e : {0u, 0xFFFFFFFFu, 0x00FFFFFFu, 0xFF000000u, 0x80808080u}) v.push_back(e);
  return v;
}

TEST(PixelConverter, EveryFormGivesWhatPixelToColourGives) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    const PixelConverter conv(c.pf);
    // The form is checked apart from the colours, because a format that fell into another form
    // could still convert correctly and go unnoticed.
    EXPECT_EQ(conv.Form(), c.kind);
    const int bpp = decoders::WireBytesPerPixel(c.pf.bitsPerPixel);
    ASSERT_EQ(conv.BytesPerPixel(), bpp);
    const std::vector<std::uint32_t> values = Values(bpp);
    for (std::uint32_t v : values) {
      // Bits above the pixel's size are cleared, for example with 0xFFFFFF for three bytes.
      // Four-byte values skip the mask, since shifting a 32-bit number by 32 is undefined.
      const std::uint32_t pixel = bpp == 4 ? v : v & ((1u << (8 * bpp)) - 1);
      ASSERT_EQ(conv.One(pixel), General(c.pf, pixel)) << std::hex << pixel;
    }
    // Whole rows, from every alignment of the input and of the output, of lengths that leave
    // remainders after any vector width.
    for (std::size_t offset = 0; offset < 4; ++offset)
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{33}, values.size()}) {
        // The buffer ends with the row's last byte, so there is no padding to hide a read past the
        // input.
        std::vector<std::uint8_t> in(offset + n * std::size_t(bpp));
        // Bytes are stored lowest first, so 0x123456 in three bytes becomes 56 34 12. The expected
        // colour is read back from these same bytes with ReadPixel.
        for (std::size_t i = 0; i < n; ++i)
          for (int b = 0; b < bpp; ++b) in[offset + i * std::size_t(bpp) + std::size_t(b)] = std::uint8_t(values[i] >> (8 * b));
        // Two spare pixels leave room for a start shifted by one and for at least one untouched
        // marker behind the row.
        std::vector<FbPixel> out(n + 2, 0xDEADBEEF);
        conv.Row(in.data() + offset, out.data() + offset % 2, n);
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(out[offset % 2 + i], General(c.pf, decoders::ReadPixel(in.data() + offset + i * std::size_t(bpp), bpp)))
              << "offset " << offset << " n " << n << " pixel " << i;
        // With offset 3 and n 7 the row fills out[1] to out[7], and the marker checked is out[8],
        // the last of nine. With n 0 this shows that an empty row writes nothing there.
        EXPECT_EQ(out[(offset % 2 + n) % out.size()], 0xDEADBEEF) << "written past the row";
      }
  }
}

TEST(PixelConverter, TheThreadsConverterFollowsTheFormat) {
  // The form of a is checked before ConverterFor is called again, so the test does not depend on
  // the first reference still describing the first format.
  const PixelConverter& a = decoders::ConverterFor(kFormats[0].pf);
  EXPECT_EQ(a.Form(), Kind::kSame);
  const PixelConverter& b = decoders::ConverterFor(kFormats[6].pf);
  EXPECT_EQ(b.Form(), Kind::kTables);
  // 0xF800 is red 31 of 31 with no green or blue, which must widen to the full 255.
  EXPECT_EQ(b.One(0xF800), 0xFF0000u);
}

constexpr int kW = 37, kH = 23;  // odd sizes: no row starts on a vector boundary

struct Area {
  const char* name;
  int x, y, w, h;
};

// Inside (aligned and not), against each edge, partly and wholly outside, and empty.
const Area kAreas[] = {
    {"whole", 0, 0, kW, kH},          {"inside aligned", 4, 2, 16, 8},  {"inside odd", 3, 5, 13, 7},
    {"one pixel", 36, 22, 1, 1},      {"right edge", 30, 1, 7, 5},      {"past the right", 30, 1, 12, 5},
    {"past the bottom", 2, 20, 5, 9}, {"left of it", -3, 4, 8, 3},      {"above it", 6, -5, 4, 9},
    {"round it", -2, -2, kW + 4, kH + 4}, {"wholly outside", kW + 1, 0, 4, 4}, {"empty", 5, 5, 0, 3},
    {"negative", 5, 5, -2, 3},
};

// Only Width() pixels of each row are taken, so whatever may lie between rows in memory does not
// affect a comparison.
std::vector<FbPixel> Pixels(LocalFramebuffer& fb) {
  std::vector<FbPixel> out;
  for (int y = 0; y < fb.Height(); ++y) out.insert(out.end(), fb.Row(y), fb.Row(y) + fb.Width());
  return out;
}

// Two framebuffers of the same picture: one for the path under test, one for the general one.
struct Pair {
  Pair() : fast(LocalFramebuffer::Create(kW, kH)), slow(LocalFramebuffer::Create(kW, kH)) {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // No two positions of this picture give the same x * 7 + y * 131, because x stays below
        // 131. The multiplication then scatters the colours, so a pixel copied from the wrong
        // place is likely to show.
        const win::COLORREF c = win::COLORREF(std::uint32_t(x * 7 + y * 131) * 2654435761u >> 8) & 0xFFFFFF;
        fast->SetPixel(x, y, c);
        slow->SetPixel(x, y, c);
      }
  }
  std::unique_ptr<LocalFramebuffer> fast, slow;
};

TEST(LocalFramebufferAreas, RowsPixelsAndFillsMatchDrawingPixelByPixel) {
  for (const FormatCase& c : kFormats) {
    const int bpp = decoders::WireBytesPerPixel(c.pf.bitsPerPixel);
    const PixelConverter conv(c.pf);
    for (const Area& a : kAreas) {
      SCOPED_TRACE(std::string(c.name) + ", " + a.name);
      // A fresh pair for each area keeps one area's writes from covering up another's mistakes.
      Pair p;
      // The fast path gets the raw, possibly negative size, while the buffer and the reference
      // loops use zero. Without this, a width of -2 would become a huge std::size_t.
      const int w = std::max(a.w, 0), h = std::max(a.h, 0);
      // The three extra bytes also shift the alignment from row to row: 16 pixels of four bytes
      // give a stride of 67.
      const std::size_t stride = std::size_t(w) * std::size_t(bpp) + 3;  // rows not packed
      std::vector<std::uint8_t> rows(stride * std::size_t(h) + 1);
      for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 2654435761u >> 13);
      p.fast->PutRows(a.x, a.y, a.w, a.h, rows.data(), stride, conv);
      for (int r = 0; r < h; ++r)
        for (int i = 0; i < w; ++i)
          p.slow->SetPixel(a.x + i, a.y + r,
                           decoders::PixelToColour(c.pf, decoders::ReadPixel(rows.data() + std::size_t(r) * stride +
                                                                                  std::size_t(i) * std::size_t(bpp),
                                                                              bpp)));
      ASSERT_EQ(Pixels(*p.fast), Pixels(*p.slow)) << "PutRows";
    }
  }
  for (const Area& a : kAreas) {
    SCOPED_TRACE(a.name);
    Pair p;
    const int w = std::max(a.w, 0), h = std::max(a.h, 0);
    std::vector<FbPixel> rows(std::size_t(w + 2) * std::size_t(h));
    // The top byte is cleared because the reference goes through win::RGB, which carries only
    // three channels.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = FbPixel(i * 2654435761u) & 0xFFFFFF;
    // The stride here counts pixels, whereas PutRows takes it in bytes.
    p.fast->PutPixels(a.x, a.y, a.w, a.h, rows.data(), std::size_t(w + 2));
    for (int r = 0; r < h; ++r)
      for (int i = 0; i < w; ++i) {
        const FbPixel v = rows[std::size_t(r) * std::size_t(w + 2) + std::size_t(i)];
        p.slow->SetPixel(a.x + i, a.y + r, win::RGB(win::BYTE(v >> 16), win::BYTE(v >> 8), win::BYTE(v)));
      }
    ASSERT_EQ(Pixels(*p.fast), Pixels(*p.slow)) << "PutPixels";

    // The fill goes over the result of PutPixels, which the assertion above has just shown to be
    // equal on both sides.
    p.fast->FillPixels(a.x, a.y, a.w, a.h, 0x123456);
    for (int r = 0; r < h; ++r)
      for (int i = 0; i < w; ++i) p.slow->SetPixel(a.x + i, a.y + r, win::RGB(0x12, 0x34, 0x56));
    ASSERT_EQ(Pixels(*p.fast), Pixels(*p.slow)) << "FillPixels";
  }
}

TEST(LocalFramebufferAreas, CopyWithinMatchesTheBlockTransferForEveryOverlap) {
  // The destination comes first and the source corner last, in the argument order of CopyWithin.
  struct Move {
    const char* name;
    int x, y, w, h, sx, sy;
  };
  // Overlaps in each direction matter because the copy order does: moving right by one from left
  // to right would smear the first pixel along the row, and scrolling down from the top would
  // repeat the first row.
  const Move moves[] = {
      {"scroll up a row", 0, 0, kW, kH - 1, 0, 1},   {"scroll down a row", 0, 1, kW, kH - 1, 0, 0},
      {"left by one", 0, 3, kW - 1, 9, 1, 3},        {"right by one", 1, 3, kW - 1, 9, 0, 3},
      {"diagonal overlap", 5, 4, 20, 10, 8, 7},      {"diagonal back", 8, 7, 20, 10, 5, 4},
      {"apart", 0, 0, 10, 5, 20, 15},                {"onto itself", 3, 3, 9, 9, 3, 3},
      {"source past the edge", 0, 0, 10, 10, 30, 0}, {"destination past the edge", 30, 15, 10, 10, 0, 0},
      {"empty", 2, 2, 0, 5, 4, 4},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    Pair p;
    p.fast->CopyWithin(m.x, m.y, m.w, m.h, m.sx, m.sy);
    // Source and destination are the same picture here too, so the reference has to cope with the
    // same overlap and clipping. A source at x 30 with width 10 runs three columns past the edge
    // at 37.
    win::BitBlt(p.slow->DC(), m.x, m.y, m.w, m.h, p.slow->DC(), m.sx, m.sy, win::SRCCOPY);
    ASSERT_EQ(Pixels(*p.fast), Pixels(*p.slow));
  }
}

}  // namespace
