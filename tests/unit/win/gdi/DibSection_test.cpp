// DIB sections: row strides, top-down and bottom-up rows, pixel values in 8, 16, 24 and 32 bits
// through masks and colour tables, and the description GetObject gives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win/gdi/GdiHandle.h"

namespace win {
namespace {

// A negative height asks for top-down rows. Fields not set here, such as biSize and biPlanes, keep
// the initial values of BITMAPINFO; InvalidDescriptionsFail alters them afterwards to get bad
// headers.
BITMAPINFO Info(LONG width, LONG height, WORD bits, DWORD compression = BI_RGB,
                std::array<DWORD, 3> masks = {}) {
  BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biBitCount = bits;
  info.bmiHeader.biCompression = compression;
  info.bmiMasks = masks;
  return info;
}

// A DIB section selected into its own memory DC.
struct Surface {
  // Members are initialised in the order they are declared: bits becomes null first, then
  // CreateDIBSection stores the pixel address in it. Declared after bitmap, its initialiser would
  // wipe that address.
  explicit Surface(const BITMAPINFO& info)
      : bitmap(CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &bits)), dc(CreateCompatibleDC(nullptr)) {
    if (bitmap) old = SelectObject(dc.get(), bitmap.get());
  }
  // This body runs before the members are destroyed, so the bitmap is no longer selected in the DC
  // when its owner releases it.
  ~Surface() {
    if (old) SelectObject(dc.get(), old);
  }
  // The offset counts from the start of the memory, which is the bottom picture row in a bottom-up
  // section.
  BYTE* Byte(std::size_t offset) { return static_cast<BYTE*>(bits) + offset; }

  void* bits = nullptr;
  UniqueBitmap bitmap;
  UniqueDC dc;
  // Stays null when no bitmap could be made, and then there is nothing to put back.
  HGDIOBJ old = nullptr;
};

TEST(DibSection, RowsArePaddedToFourBytes) {
  struct Case {
    LONG width;
    WORD bits;
    LONG stride;
  };
  // The stride is the row's bytes rounded up to a multiple of four: 5 pixels of 24 bits take 15
  // bytes and give 16, while 4 pixels take 12 and stay at 12.
  const Case cases[] = {
      {1, 8, 4},  {3, 8, 4},   {5, 8, 8},   {7, 8, 8},   {1, 16, 4},  {3, 16, 8}, {2, 16, 4},
      {1, 24, 4}, {3, 24, 12}, {5, 24, 16}, {4, 24, 12}, {1, 32, 4},  {3, 32, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " pixels of " << c.bits << " bits");
    const LONG height = 3;
    void* bits = nullptr;
    UniqueBitmap bitmap(CreateDIBSection(nullptr, Info(c.width, -height, c.bits), DIB_RGB_COLORS, &bits));
    ASSERT_TRUE(bitmap);
    ASSERT_NE(bits, nullptr);
    BITMAP bm;
    ASSERT_EQ(GetObject(bitmap.get(), bm), int{sizeof(BITMAP)});
    EXPECT_EQ(bm.bmWidthBytes, c.stride);
    EXPECT_EQ(bm.bmWidth, c.width);
    // BITMAP gives the height without its sign; the header in DIBSECTION, checked below, keeps the
    // negative value that marks top-down rows.
    EXPECT_EQ(bm.bmHeight, height);
    EXPECT_EQ(bm.bmBitsPixel, c.bits);
    EXPECT_EQ(bm.bmBits, bits);
    DIBSECTION ds;
    ASSERT_EQ(GetObject(bitmap.get(), ds), int{sizeof(DIBSECTION)});
    // Info leaves the image size unset, so this value is worked out by the section: 5 pixels of 24
    // bits in 3 rows give 16 * 3 = 48.
    EXPECT_EQ(ds.dsBmih.biSizeImage, DWORD(c.stride * height));
    EXPECT_EQ(ds.dsBmih.biHeight, -height);
    // The whole image is zeroed and addressable (ASan checks the last byte is inside).
    const BYTE* p = static_cast<const BYTE*>(bits);
    EXPECT_EQ(p[c.stride * height - 1], 0);
  }
}

TEST(DibSection, TopDownAndBottomUpRowAddressing) {
  for (LONG height : {-4, 4}) {
    SCOPED_TRACE(height < 0 ? "top-down" : "bottom-up");
    Surface s(Info(3, height, 32));
    ASSERT_TRUE(s.bitmap);
    const std::size_t stride = 12;
    // Maps a picture row to its row in memory. Bottom-up, picture row 0 is memory row 3 and starts
    // at byte 36; top-down, both numbers are the same.
    auto rowInMemory = [&](int y) -> std::size_t { return height < 0 ? y : 4 - 1 - y; };

    // Memory written directly shows up at the matching picture row...
    for (int y = 0; y < 4; ++y) {
      BYTE* p = s.Byte(rowInMemory(y) * stride + 2 * 4);
      // The blue value differs in each row (0, 10, 20, 30), so rows read in the wrong order would
      // show.
      p[0] = static_cast<BYTE>(10 * y);  // blue
      p[2] = 200;                        // red
    }
    for (int y = 0; y < 4; ++y) EXPECT_EQ(GetPixel(s.dc.get(), 2, y), RGB(200, 0, BYTE(10 * y)));

    // ...and a pixel set through the DC lands at the matching memory row.
    EXPECT_EQ(SetPixel(s.dc.get(), 1, 0, RGB(1, 2, 3)), RGB(1, 2, 3));
    const BYTE* p = s.Byte(rowInMemory(0) * stride + 1 * 4);
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(p[1], 2);
    EXPECT_EQ(p[2], 1);

    // The points lie just past the edges of the 3 by 4 bitmap: they must give CLR_INVALID and not
    // the nearest pixel.
    EXPECT_EQ(GetPixel(s.dc.get(), 3, 0), CLR_INVALID);
    EXPECT_EQ(GetPixel(s.dc.get(), 0, 4), CLR_INVALID);
    EXPECT_EQ(GetPixel(s.dc.get(), -1, 0), CLR_INVALID);
    EXPECT_EQ(SetPixel(s.dc.get(), 0, -1, RGB(1, 1, 1)), CLR_INVALID);
  }
}

// One pixel value per case, with the bytes it has in memory and the colour it stands for.
struct PixelCase {
  const char* name;
  WORD bits;
  DWORD compression;
  std::array<DWORD, 3> masks;
  std::vector<BYTE> bytes;  // little-endian pixel value in memory
  COLORREF colour;          // what those bytes read as
  // Differs from colour where the format drops low bits. In 565, writing RGB(255, 3, 7) keeps 31
  // of red and nothing of green and blue, so the bytes are 0xF800, which read back as RGB(248, 0,
  // 0).
  COLORREF written;         // SetPixel of this colour stores exactly those bytes
};

TEST(DibSection, PixelValuesThroughMasks) {
  // Channels are shifted to the top of their byte and the low bits stay 0, so full 5-bit red reads
  // as 248 and not 255. In "565 mixed", 0x4928 holds 9, 9 and 8, which give 9 * 8 = 72, 9 * 4 = 36
  // and 8 * 8 = 64. Channels wider than 8 bits lose their low bits: 0x3FC of 10 bits reads as 255.
  const PixelCase cases[] = {
      {"565 red", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, {0x00, 0xF8}, RGB(248, 0, 0), RGB(255, 3, 7)},
      {"565 green", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, {0xE0, 0x07}, RGB(0, 252, 0), RGB(0, 255, 0)},
      {"565 blue", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, {0x1F, 0x00}, RGB(0, 0, 248), RGB(3, 3, 255)},
      {"565 white", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, {0xFF, 0xFF}, RGB(248, 252, 248),
       RGB(255, 255, 255)},
      {"565 mixed", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, {0x28, 0x49}, RGB(72, 36, 64), RGB(72, 36, 64)},
      {"555 red", 16, BI_BITFIELDS, {0x7C00, 0x03E0, 0x001F}, {0x00, 0x7C}, RGB(248, 0, 0), RGB(255, 0, 0)},
      {"555 green", 16, BI_BITFIELDS, {0x7C00, 0x03E0, 0x001F}, {0xE0, 0x03}, RGB(0, 248, 0), RGB(0, 255, 0)},
      {"555 implied by BI_RGB", 16, BI_RGB, {}, {0x1F, 0x7C}, RGB(248, 0, 248), RGB(248, 0, 248)},
      // Red in the low bits: the viewer's 16-bit fallback format (6 bits red, 5 green, 5 blue).
      {"red low", 16, BI_BITFIELDS, {0x003F, 0x07C0, 0xF800}, {0x3F, 0x00}, RGB(252, 0, 0), RGB(255, 0, 0)},
      {"red low blue", 16, BI_BITFIELDS, {0x003F, 0x07C0, 0xF800}, {0x00, 0xF8}, RGB(0, 0, 248), RGB(0, 0, 255)},
      {"24 bits", 24, BI_RGB, {}, {0x30, 0x20, 0x10}, RGB(0x10, 0x20, 0x30), RGB(0x10, 0x20, 0x30)},
      {"32 bits", 32, BI_RGB, {}, {0x30, 0x20, 0x10, 0x00}, RGB(0x10, 0x20, 0x30), RGB(0x10, 0x20, 0x30)},
      {"32 bitfields BGR", 32, BI_BITFIELDS, {0x0000FF, 0x00FF00, 0xFF0000}, {0x30, 0x20, 0x10, 0x00},
       RGB(0x30, 0x20, 0x10), RGB(0x30, 0x20, 0x10)},
      {"32 bits 10-bit masks", 32, BI_BITFIELDS, {0x3FF00000, 0x000FFC00, 0x000003FF},
       {0xFC, 0x03, 0xC0, 0x3F}, RGB(255, 0, 255), RGB(255, 0, 255)},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(Info(3, -2, c.bits, c.compression, c.masks));
    ASSERT_TRUE(s.bitmap);
    const std::size_t bpp = c.bits / 8;
    const std::size_t stride = c.bits == 16 ? 8 : 12;  // rows of 3 pixels
    // The section is top-down, so picture row 1 is the second row in memory. At 16 bits the pixel
    // starts at 8 + 4 = 12, at 24 bits at 12 + 6 = 18, at 32 bits at 12 + 8 = 20.
    const std::size_t at = stride * 1 + 2 * bpp;       // pixel (2, 1)
    std::memcpy(s.Byte(at), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(GetPixel(s.dc.get(), 2, 1), c.colour);

    std::vector<BYTE> zero(bpp, 0);
    // Clears the bytes copied in above; otherwise the comparison below would pass even if SetPixel
    // wrote nothing.
    std::memcpy(s.Byte(at), zero.data(), bpp);
    SetPixel(s.dc.get(), 2, 1, c.written);
    EXPECT_EQ(std::vector<BYTE>(s.Byte(at), s.Byte(at) + bpp), c.bytes);
    // The neighbours stay untouched.
    EXPECT_EQ(GetPixel(s.dc.get(), 1, 1), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(s.dc.get(), 2, 0), RGB(0, 0, 0));
  }
}

TEST(DibSection, EightBitPixelsGoThroughTheColourTable) {
  BITMAPINFO info = Info(5, 2, 8);
  // Limits the table to four entries, although a pixel byte can hold any index up to 255. The
  // entries below list blue, green, red and a reserved byte, the reverse of RGB().
  info.bmiHeader.biClrUsed = 4;
  info.bmiColors[0] = {0, 0, 0, 0};
  info.bmiColors[1] = {255, 0, 0, 0};    // blue
  info.bmiColors[2] = {0, 128, 0, 0};    // green
  info.bmiColors[3] = {10, 20, 250, 0};  // red-ish
  Surface s(info);
  ASSERT_TRUE(s.bitmap);
  // Bottom-up, stride 8: picture row 0 is the second row in memory.
  *s.Byte(8 + 4) = 3;
  *s.Byte(0 + 4) = 1;
  *s.Byte(0 + 3) = 200;  // beyond the table
  EXPECT_EQ(GetPixel(s.dc.get(), 4, 0), RGB(250, 20, 10));
  EXPECT_EQ(GetPixel(s.dc.get(), 4, 1), RGB(0, 0, 255));
  // Index 200 has no entry and reads as black.
  EXPECT_EQ(GetPixel(s.dc.get(), 3, 1), RGB(0, 0, 0));

  // SetPixel stores the nearest entry and reports its colour.
  EXPECT_EQ(SetPixel(s.dc.get(), 0, 0, RGB(0, 100, 0)), RGB(0, 128, 0));
  EXPECT_EQ(*s.Byte(8 + 0), 2);
  // Entry 3 is off by only 5, 20 and 10 from pure red, far less than black, blue or green, so its
  // colour is what comes back.
  EXPECT_EQ(SetPixel(s.dc.get(), 1, 0, RGB(255, 0, 0)), RGB(250, 20, 10));
  EXPECT_EQ(*s.Byte(8 + 1), 3);

  // The table is 4 entries long; changing it recolours the pixels without touching them.
  RGBQUAD table[8];
  EXPECT_EQ(GetDIBColorTable(s.dc.get(), 0, 8, table), 4u);
  EXPECT_EQ(table[3].rgbRed, 250);
  // The count is cut to what is left from the start index: from 3 there is one entry, from 4 there
  // is none.
  EXPECT_EQ(GetDIBColorTable(s.dc.get(), 3, 8, table), 1u);
  EXPECT_EQ(GetDIBColorTable(s.dc.get(), 4, 1, table), 0u);
  const RGBQUAD white = {255, 255, 255, 0};
  // Five entries are asked for but only index 3 exists, so one RGBQUAD behind the pointer is
  // enough.
  EXPECT_EQ(SetDIBColorTable(s.dc.get(), 3, 5, &white), 1u);
  EXPECT_EQ(GetPixel(s.dc.get(), 4, 0), RGB(255, 255, 255));
  EXPECT_EQ(*s.Byte(8 + 4), 3);
}

TEST(DibSection, ColourTableOfAFullEightBitSection) {
  BITMAPINFO info = Info(2, -2, 8);
  // Blue rises while green falls, so no two entries are alike and a wrong index shows as a wrong
  // colour.
  for (int i = 0; i < 256; ++i) info.bmiColors[i] = {BYTE(i), BYTE(255 - i), 0, 0};
  Surface s(info);
  ASSERT_TRUE(s.bitmap);
  std::vector<RGBQUAD> table(300);
  // Asks for more than the 256 entries an 8-bit section can have; the result counts the entries
  // copied.
  ASSERT_EQ(GetDIBColorTable(s.dc.get(), 0, 300, table.data()), 256u);
  EXPECT_EQ(table[255].rgbBlue, 255);
  EXPECT_EQ(table[255].rgbGreen, 0);
  *s.Byte(1) = 77;
  // Byte 1 is pixel (1, 0) because the section is top-down; index 77 stands for blue 77 and green
  // 178.
  EXPECT_EQ(GetPixel(s.dc.get(), 1, 0), RGB(0, 255 - 77, 77));
}

TEST(DibSection, ColourTableCallsNeedAnEightBitSection) {
  RGBQUAD table[4];
  Surface truecolour(Info(2, 2, 32));
  EXPECT_EQ(GetDIBColorTable(truecolour.dc.get(), 0, 4, table), 0u);
  EXPECT_EQ(SetDIBColorTable(truecolour.dc.get(), 0, 4, table), 0u);
  // A new memory DC holds the stock bitmap and no DIB section, so it has no colour table either.
  UniqueDC fresh(CreateCompatibleDC(nullptr));
  EXPECT_EQ(GetDIBColorTable(fresh.get(), 0, 4, table), 0u);
  EXPECT_EQ(GetDIBColorTable(nullptr, 0, 4, table), 0u);
}

TEST(DibSection, InvalidDescriptionsFail) {
  struct Case {
    const char* name;
    BITMAPINFO info;
  };
  // The height is limited by its size whatever its sign, hence the -65536. At 65535 by 65535 the
  // image would need over 17 thousand million bytes, more than 32 bits can count. Among the masks,
  // 0x0FE0 shares bit 0x0800 with red, 0x05E0 lacks bit 0x0200 in its middle, and 0x1F800 reaches
  // past bit 15.
  std::vector<Case> cases = {
      {"zero width", Info(0, 4, 32)},
      {"negative width", Info(-4, 4, 32)},
      {"zero height", Info(4, 0, 32)},
      {"side too long", Info(65536, 1, 8)},
      {"height too long", Info(1, -65536, 8)},
      {"too many bytes", Info(65535, 65535, 32)},
      {"4 bits", Info(4, 4, 4)},
      {"15 bits", Info(4, 4, 15)},
      {"bitfields at 24 bits", Info(4, 4, 24, BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF})},
      {"bitfields at 8 bits", Info(4, 4, 8, BI_BITFIELDS, {0xE0, 0x1C, 0x03})},
      {"zero mask", Info(4, 4, 16, BI_BITFIELDS, {0xF800, 0, 0x1F})},
      {"overlapping masks", Info(4, 4, 16, BI_BITFIELDS, {0xF800, 0x0FE0, 0x1F})},
      {"mask with a gap", Info(4, 4, 16, BI_BITFIELDS, {0xF800, 0x05E0, 0x1F})},
      {"mask past the pixel", Info(4, 4, 16, BI_BITFIELDS, {0x1F800, 0x07E0, 0x1F})},
      {"unknown compression", Info(4, 4, 32, 1)},
  };
  Case wrongSize{"header size", Info(4, 4, 32)};
  // The header size, the planes and the number of colours are no parameters of Info, so these
  // cases are changed after it has filled in a usable description.
  wrongSize.info.bmiHeader.biSize = 12;
  cases.push_back(wrongSize);
  Case planes{"two planes", Info(4, 4, 32)};
  planes.info.bmiHeader.biPlanes = 2;
  cases.push_back(planes);
  Case colours{"too many colours", Info(4, 4, 8)};
  // One more than an 8-bit index can reach.
  colours.info.bmiHeader.biClrUsed = 257;
  cases.push_back(colours);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null pointer, so the null check below proves that the failing call itself
    // cleared it.
    void* bits = &bits;
    EXPECT_EQ(CreateDIBSection(nullptr, c.info, DIB_RGB_COLORS, &bits), nullptr);
    EXPECT_EQ(bits, nullptr);
  }
  void* bits = nullptr;
  // The description is a usable one here; only the usage argument differs from DIB_RGB_COLORS.
  EXPECT_EQ(CreateDIBSection(nullptr, Info(4, 4, 32), 1, &bits), nullptr);
}

TEST(DibSection, BitfieldsAreReportedBack) {
  // The pointer for the pixel address may be null; the address is still there to be had through
  // GetObject, as bmBits below shows.
  UniqueBitmap bitmap(
      CreateDIBSection(nullptr, Info(2, 2, 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}), DIB_RGB_COLORS, nullptr));
  ASSERT_TRUE(bitmap);
  DIBSECTION ds;
  ASSERT_EQ(GetObject(bitmap.get(), ds), int{sizeof(DIBSECTION)});
  EXPECT_EQ(ds.dsBitfields, (std::array<DWORD, 3>{0xF800, 0x07E0, 0x001F}));
  EXPECT_EQ(ds.dsBmih.biCompression, BI_BITFIELDS);
  EXPECT_NE(ds.dsBm.bmBits, nullptr);

  UniqueBitmap plain(CreateDIBSection(nullptr, Info(2, 2, 16), DIB_RGB_COLORS, nullptr));
  ASSERT_EQ(GetObject(plain.get(), ds), int{sizeof(DIBSECTION)});
  // A 16-bit BI_RGB section uses the 555 layout but reports zero masks. As ds still held the first
  // bitmap's masks, this also shows that GetObject overwrites them.
  EXPECT_EQ(ds.dsBitfields, (std::array<DWORD, 3>{}));
}

}  // namespace
}  // namespace win
