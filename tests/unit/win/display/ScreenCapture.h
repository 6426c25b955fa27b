// Test helper: reads the current screen the way the desktop does (format query, DIB section,
// BitBlt from the screen DC) and returns rows of width × bytes per pixel.
#pragma once

#include <vector>

#include "win/display/ScreenDC.h"
#include "win/gdi/Blit.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/GdiHandle.h"

namespace displaytest {

struct Captured {
  win::BITMAPINFO format;  // as the two format queries filled it
  std::vector<win::BYTE> pixels;
  bool ok = false;
};

inline Captured CaptureScreen(int width, int height) {
  using namespace win;
  Captured out;
  HDC root = GetDC(nullptr);
  UniqueDC mem(CreateCompatibleDC(root));
  UniqueBitmap compatible(CreateCompatibleBitmap(root, width, height));
  BITMAPINFO& bi = out.format;
  if (!GetDIBits(mem.get(), compatible.get(), 0, 1, nullptr, &bi, DIB_RGB_COLORS) ||
      !GetDIBits(mem.get(), compatible.get(), 0, 1, nullptr, &bi, DIB_RGB_COLORS)) {
    ReleaseDC(nullptr, root);
    return out;
  }
  BITMAPINFO topDown = bi;
  topDown.bmiHeader.biHeight = -height;
  void* bits = nullptr;
  UniqueBitmap dib(CreateDIBSection(mem.get(), topDown, DIB_RGB_COLORS, &bits));
  HGDIOBJ old = SelectObject(mem.get(), dib.get());
  out.ok = dib && BitBlt(mem.get(), 0, 0, width, height, root, 0, 0, SRCCOPY | CAPTUREBLT);
  std::size_t row = static_cast<std::size_t>(width) * bi.bmiHeader.biBitCount / 8;
  std::size_t stride = DibStride(width, bi.bmiHeader.biBitCount);
  for (int y = 0; out.ok && y < height; ++y) {
    auto* p = static_cast<const BYTE*>(bits) + static_cast<std::size_t>(y) * stride;
    out.pixels.insert(out.pixels.end(), p, p + row);
  }
  SelectObject(mem.get(), old);
  ReleaseDC(nullptr, root);
  return out;
}

}  // namespace displaytest
