// Solid fills: clipped to the bitmap, the colour stored as the format holds it, refused without
// pixel memory.
#include <gtest/gtest.h>

#include "win/gdi/Fill.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/GdiHandle.h"

namespace win {
namespace {

struct Surface {
  Surface(LONG width, LONG height, WORD bits) : dc(CreateCompatibleDC(nullptr)) {
    BITMAPINFO info;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biBitCount = bits;
    bitmap.reset(CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &pixels));
    if (bitmap) old = SelectObject(dc.get(), bitmap.get());
  }
  ~Surface() {
    if (old) SelectObject(dc.get(), old);
  }
  void* pixels = nullptr;
  UniqueBitmap bitmap;
  UniqueDC dc;
  HGDIOBJ old = nullptr;
};

TEST(Fill, FillsOnlyTheRectangleAndClipsToTheBitmap) {
  for (const WORD bits : {WORD{16}, WORD{24}, WORD{32}}) {
    SCOPED_TRACE(bits);
    Surface s(10, 8, bits);
    ASSERT_NE(s.old, nullptr);
    // Partly outside on the left, top and right; colours every format holds exactly.
    EXPECT_TRUE(FillSolidRect(s.dc.get(), RECT{-5, -5, 20, 3}, RGB(248, 0, 0)));
    EXPECT_TRUE(FillSolidRect(s.dc.get(), RECT{2, 4, 5, 6}, RGB(0, 0, 248)));
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) {
        const COLORREF want = y < 3 ? RGB(248, 0, 0) : (x >= 2 && x < 5 && y >= 4 && y < 6) ? RGB(0, 0, 248) : 0;
        ASSERT_EQ(GetPixel(s.dc.get(), x, y), want) << x << "," << y;
      }
    // Wholly outside or empty: nothing changes, and it is no failure.
    EXPECT_TRUE(FillSolidRect(s.dc.get(), RECT{20, 20, 30, 30}, RGB(0, 255, 0)));
    EXPECT_TRUE(FillSolidRect(s.dc.get(), RECT{5, 5, 5, 9}, RGB(0, 255, 0)));
    EXPECT_EQ(GetPixel(s.dc.get(), 5, 5), 0u);
  }
}

TEST(Fill, TheStoredColourIsTheNearestTheFormatHolds) {
  Surface s(2, 2, 16);  // 5 bits a channel
  ASSERT_TRUE(FillSolidRect(s.dc.get(), RECT{0, 0, 2, 2}, RGB(255, 128, 7)));
  EXPECT_EQ(GetPixel(s.dc.get(), 1, 1), SetPixel(s.dc.get(), 0, 0, RGB(255, 128, 7)));
}

TEST(Fill, RefusedWithoutPixelMemoryOrForADeadDc) {
  UniqueDC fresh(CreateCompatibleDC(nullptr));  // holds the stock bitmap
  EXPECT_FALSE(FillSolidRect(fresh.get(), RECT{0, 0, 1, 1}, 0));
  HDC dead = CreateCompatibleDC(nullptr);
  DeleteDC(dead);
  EXPECT_FALSE(FillSolidRect(dead, RECT{0, 0, 1, 1}, 0));
  EXPECT_FALSE(FillSolidRect(nullptr, RECT{0, 0, 1, 1}, 0));
}

}  // namespace
}  // namespace win
