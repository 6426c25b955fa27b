// The theme objects, generated rather than loaded: the background is a light vertical gradient
// that ends in near-white at the bottom, where small dialogs take their rows from.
#include "morvex/uiTheme.h"

#include <algorithm>
#include <cstdint>

#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"

namespace {

struct Theme {
  win::HBITMAP background = nullptr;
  win::HBRUSH menu = nullptr;
  win::HBRUSH highlight = nullptr;
};

win::HBITMAP MakeBackground() {
  win::BITMAPINFO info;
  info.bmiHeader.biWidth = 1;
  info.bmiHeader.biHeight = -kBackgroundRows;  // top row first
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  win::HBITMAP bitmap = win::CreateDIBSection(nullptr, info, win::DIB_RGB_COLORS, &bits);
  if (bitmap == nullptr || bits == nullptr) return bitmap;
  auto* pixels = static_cast<std::uint32_t*>(bits);
  for (int row = 0; row < kBackgroundRows; ++row) {
    const win::COLORREF c = BackgroundRowColour(row);
    pixels[row] = std::uint32_t{win::GetRValue(c)} << 16 | std::uint32_t{win::GetGValue(c)} << 8 |
                  win::GetBValue(c);
  }
  return bitmap;
}

const Theme& TheTheme() {
  static const Theme theme = [] {
    Theme t;
    t.background = MakeBackground();
    t.menu = win::CreateSolidBrush(kUiDarkBlue);
    t.highlight = win::CreateSolidBrush(kUiLightBlue);
    return t;
  }();
  return theme;
}

}  // namespace

win::COLORREF BackgroundRowColour(int row) {
  row = std::clamp(row, 0, kBackgroundRows - 1);
  // From (200, 214, 236) at the top to (248, 248, 248) at the bottom.
  auto mix = [row](int top, int bottom) {
    return static_cast<win::BYTE>(top + (bottom - top) * row / (kBackgroundRows - 1));
  };
  return win::RGB(mix(200, 248), mix(214, 248), mix(236, 248));
}

win::HBITMAP UiBackgroundBitmap() { return TheTheme().background; }
win::HBRUSH UiMenuBrush() { return TheTheme().menu; }
win::HBRUSH UiHighlightBrush() { return TheTheme().highlight; }
