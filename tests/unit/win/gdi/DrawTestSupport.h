// Helpers of the drawing tests: memory DCs over DIB sections of any supported format.
#pragma once

#include <gtest/gtest.h>

#include "win/gdi/Gdi.h"
#include "win/gdi/GdiHandle.h"
#include "win/gdi/WindowPicture.h"

namespace drawtest {

using namespace win;

enum class Kind { TopDown32, BottomUp32, BottomUp24, Rgb565, Palette8 };

inline BITMAPINFO InfoOf(Kind kind, int width, int height) {
  BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = kind == Kind::TopDown32 ? -height : height;
  switch (kind) {
    case Kind::TopDown32:
    case Kind::BottomUp32: info.bmiHeader.biBitCount = 32; break;
    case Kind::BottomUp24: info.bmiHeader.biBitCount = 24; break;
    case Kind::Rgb565:
      info.bmiHeader.biBitCount = 16;
      info.bmiHeader.biCompression = BI_BITFIELDS;
      info.bmiMasks = {0xF800, 0x07E0, 0x001F};
      break;
    case Kind::Palette8:
      // Every colour the tests draw with is in the table, so nothing is approximated.
      info.bmiHeader.biBitCount = 8;
      info.bmiHeader.biClrUsed = 8;
      for (int i = 0; i < 8; ++i)
        info.bmiColors[i] = RGBQUAD{BYTE(i & 4 ? 255 : 0), BYTE(i & 2 ? 255 : 0), BYTE(i & 1 ? 255 : 0), 0};
      break;
  }
  return info;
}

// A memory DC with a fresh DIB section selected; the pixels start white.
struct Canvas {
  Canvas(Kind k, int w, int h) : kind(k), width(w), height(h) {
    dc.reset(CreateCompatibleDC(nullptr));
    bitmap.reset(CreateDIBSection(nullptr, InfoOf(kind, w, h), DIB_RGB_COLORS, nullptr));
    EXPECT_TRUE(dc && bitmap);
    old = SelectObject(dc.get(), bitmap.get());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) SetPixel(dc.get(), x, y, RGB(255, 255, 255));
  }
  ~Canvas() { SelectObject(dc.get(), old); }
  COLORREF At(int x, int y) const { return GetPixel(dc.get(), x, y); }

  // The colour the bitmap's format keeps of colour (16-bit formats cut the low bits).
  COLORREF Stored(COLORREF colour) const {
    Canvas one(kind, 1, 1);
    return SetPixel(one.dc.get(), 0, 0, colour);
  }

  Kind kind;
  int width, height;
  UniqueDC dc;
  UniqueBitmap bitmap;
  HGDIOBJ old = nullptr;
};

// The colour of a window's picture (the window with its visible children) at a client point.
inline COLORREF PictureAt(HWND hwnd, int x, int y) {
  UniqueBitmap picture(CreateWindowPicture(hwnd));
  UniqueDC dc(CreateCompatibleDC(nullptr));
  HGDIOBJ old = SelectObject(dc.get(), picture.get());
  const COLORREF c = GetPixel(dc.get(), x, y);
  SelectObject(dc.get(), old);
  return c;
}

inline const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::TopDown32: return "TopDown32";
    case Kind::BottomUp32: return "BottomUp32";
    case Kind::BottomUp24: return "BottomUp24";
    case Kind::Rgb565: return "Rgb565";
    case Kind::Palette8: return "Palette8";
  }
  return "?";
}

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);

}  // namespace drawtest
