// The drawing surface: its DIB header in every requested format, the 8-bit colour table, pixels
// written through its memory as the Ultra decoders do, and the row copy.
#include "vncviewer/DrawingSurface.h"

#include <gtest/gtest.h>

#include <vector>

#include "win/gdi/Gdi.h"

namespace {

// Checks the drawing surface from its description to its pixels: the bitmap header and masks
// derived from a pixel format, the colour table for 8-bit formats, and finally memory written by
// CopyRectRows and read back both as raw values and through the device context. Format builds the
// true-colour formats for all of these; each channel is given as a maximum and a shift, so green
// with maximum 31 and shift 6 occupies the mask 0x7C0.
rfb::PixelFormat Format(int bpp, int depth, int rMax, int gMax, int bMax, int rShift, int gShift, int bShift) {
  rfb::PixelFormat f;
  f.bitsPerPixel = std::uint8_t(bpp);
  f.depth = std::uint8_t(depth);
  f.trueColour = 1;
  f.redMax = std::uint16_t(rMax), f.greenMax = std::uint16_t(gMax), f.blueMax = std::uint16_t(bMax);
  f.redShift = std::uint8_t(rShift), f.greenShift = std::uint8_t(gShift), f.blueShift = std::uint8_t(bShift);
  return f;
}

TEST(DrawingSurface, HeaderDescribesEveryRequestedFormat) {
  struct Case {
    rfb::PixelFormat format;
    win::WORD bits;
    win::DWORD compression;
    std::array<win::DWORD, 3> masks;
  };
  const Case cases[] = {
      {Format(32, 24, 255, 255, 255, 16, 8, 0), 32, win::BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF}},
      {Format(16, 16, 63, 31, 31, 0, 6, 11), 16, win::BI_BITFIELDS, {0x3F, 0x7C0, 0xF800}},  // red low
      {Format(8, 8, 7, 7, 3, 0, 3, 6), 8, win::BI_RGB, {0x07, 0x38, 0xC0}},
      {Format(24, 24, 255, 255, 255, 0, 8, 16), 32, win::BI_BITFIELDS, {0xFF, 0xFF00, 0xFF0000}},  // 4 bytes a pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.format.bitsPerPixel));
    const win::BITMAPINFO info = DrawingSurface::Header(10, 7, c.format);
    EXPECT_EQ(info.bmiHeader.biWidth, 10);
    // A negative height marks a top-down bitmap, so row 0 is the first row in memory.
    EXPECT_EQ(info.bmiHeader.biHeight, -7);
    EXPECT_EQ(info.bmiHeader.biPlanes, 1);
    EXPECT_EQ(info.bmiHeader.biBitCount, c.bits);
    EXPECT_EQ(info.bmiHeader.biCompression, c.compression);
    // Counted from the bits the surface uses, not those requested: the 24-bit format gives 10 * 4
    // * 7 = 280. Row padding is not included, so the 8-bit case is 70.
    EXPECT_EQ(info.bmiHeader.biSizeImage, 10u * (c.bits / 8u) * 7u);
    EXPECT_EQ(info.bmiMasks, c.masks);
    EXPECT_NE(DrawingSurface::Create(10, 7, c.format), nullptr);
  }
  // Create answers null for 12 bits per pixel and for a zero width, so callers have to check the
  // result.
  EXPECT_EQ(DrawingSurface::Create(10, 7, Format(12, 12, 15, 15, 15, 0, 4, 8)), nullptr);
  EXPECT_EQ(DrawingSurface::Create(0, 7, Format(32, 24, 255, 255, 255, 16, 8, 0)), nullptr);
}

TEST(DrawingSurface, EightBitTrueColourTableCoversTheDepthOnly) {
  // 64 colours: two bits each, red from bit 4.
  const win::BITMAPINFO info = DrawingSurface::Header(4, 4, Format(8, 6, 3, 3, 3, 4, 2, 0));
  const auto rgb = [&](int i) {
    const win::RGBQUAD& q = info.bmiColors[std::size_t(i)];
    return std::array<int, 3>{q.rgbRed, q.rgbGreen, q.rgbBlue};
  };
  EXPECT_EQ(rgb(0), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(rgb(63), (std::array<int, 3>{255, 255, 255}));
  // 1 of 3 is 21845.5 of 65535: high byte 85.
  EXPECT_EQ(rgb(0x10), (std::array<int, 3>{85, 0, 0}));
  // Index 0x08 has 2 in the green bits (8 >> 2); 2 of 3 is 43690 of 65535, whose high byte is 170.
  EXPECT_EQ(rgb(0x08), (std::array<int, 3>{0, 170, 0}));
  EXPECT_EQ(rgb(0x01), (std::array<int, 3>{0, 0, 85}));
  // A depth of 6 defines 2^6 = 64 colours; the remaining entries of the 256 stay black.
  for (int i = 64; i < 256; ++i) EXPECT_EQ(rgb(i), (std::array<int, 3>{0, 0, 0})) << i;
  // 256 colours 3-3-2: 1 of 7 is 9362.6: high byte 36.
  const win::BITMAPINFO full = DrawingSurface::Header(4, 4, Format(8, 8, 7, 7, 3, 0, 3, 6));
  EXPECT_EQ(full.bmiColors[1].rgbRed, 36);
  EXPECT_EQ(full.bmiColors[255].rgbBlue, 255);
}

TEST(DrawingSurface, PixelsCopiedIntoItsMemoryShowThroughItsDC) {
  for (const rfb::PixelFormat& f : {Format(32, 24, 255, 255, 255, 16, 8, 0), Format(16, 16, 63, 31, 31, 0, 6, 11),
                                    Format(8, 8, 7, 7, 3, 0, 3, 6)}) {
    SCOPED_TRACE(int(f.bitsPerPixel));
    // An odd width, so 8- and 16-bit rows carry padding.
    const auto s = DrawingSurface::Create(7, 5, f);
    ASSERT_NE(s, nullptr);
    const int bpp = s->BytesPerPixel();
    // CopyRectRows takes the row length in pixels, so the stride must divide evenly by the pixel
    // size or later rows would land shifted.
    ASSERT_EQ(s->Stride() % std::size_t(bpp), 0u);
    // 3 x 2 pixels of pure red at (4, 3): every channel at its maximum.
    const std::uint32_t red = std::uint32_t(f.redMax) << f.redShift;
    // The source is packed without row padding, low byte first: 32-bit red 0xFF0000 becomes 00 00
    // FF 00.
    std::vector<std::uint8_t> src;
    for (int i = 0; i < 6; ++i)
      for (int b = 0; b < bpp; ++b) src.push_back(std::uint8_t(red >> (8 * b)));
    CopyRectRows(3, 2, 4, 3, bpp, src.data(), s->Bits(), s->Stride() / std::size_t(bpp));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        // The block ends exactly at the right and bottom edges (4 + 3 = 7, 3 + 2 = 5), so lower
        // bounds are enough.
        const bool inside = x >= 4 && y >= 3;
        EXPECT_EQ(s->Value(x, y), inside ? red : 0u) << x << "," << y;
        const win::COLORREF c = win::GetPixel(s->DC(), x, y);
        // A threshold rather than 255 leaves room for how a narrower channel is widened to 8 bits.
        EXPECT_EQ(win::GetRValue(c) >= 0xF8, inside) << x << "," << y;
        EXPECT_EQ(win::GetGValue(c), 0) << x << "," << y;
      }
  }
}

}  // namespace
