// The local framebuffer bitmap: a top-down 32-bit DIB section that stays selected into its own
// memory DC for its whole life, so decoders and painting share one DC.
#include "vncviewer/LocalFramebuffer.h"

#include <algorithm>
#include <cstring>

#include "win/gdi/Blit.h"
#include "win/gdi/Gdi.h"

namespace {
constexpr win::WORD kBitsPerPixel = 32;
constexpr std::size_t kPixelBytes = 4;

// A colour's bytes in the bitmap, as the drawing layer stores them: blue, green, red, unused (the
// colour's flags byte is not kept).
void PutColour(std::uint8_t* pixel, win::COLORREF colour) {
  pixel[0] = win::GetBValue(colour);
  pixel[1] = win::GetGValue(colour);
  pixel[2] = win::GetRValue(colour);
  pixel[3] = 0;
}
}  // namespace

std::unique_ptr<LocalFramebuffer> LocalFramebuffer::Create(int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  win::BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biBitCount = kBitsPerPixel;
  void* bits = nullptr;
  win::HBITMAP bitmap = win::CreateDIBSection(nullptr, info, win::DIB_RGB_COLORS, &bits);
  if (bitmap == nullptr) return nullptr;
  win::HDC dc = win::CreateCompatibleDC(nullptr);
  if (dc == nullptr) {
    win::DeleteObject(bitmap);
    return nullptr;
  }
  std::unique_ptr<LocalFramebuffer> fb(
      new LocalFramebuffer(width, height, bitmap, dc, static_cast<std::uint8_t*>(bits)));
  fb->m_previous = win::SelectObject(dc, bitmap);
  if (fb->m_previous == nullptr) return nullptr;
  return fb;
}

LocalFramebuffer::~LocalFramebuffer() {
  if (m_previous != nullptr) win::SelectObject(m_dc, m_previous);
  win::DeleteDC(m_dc);
  win::DeleteObject(m_bitmap);
}

// The decoders' pixels go straight into the bits, which every DC call also draws on.
void LocalFramebuffer::SetPixel(int x, int y, win::COLORREF colour) {
  if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
  PutColour(m_bits + (std::size_t(y) * std::size_t(m_width) + std::size_t(x)) * kPixelBytes, colour);
}

void LocalFramebuffer::Fill(int x, int y, int width, int height, win::COLORREF colour) {
  FillPixels(x, y, width, height, decoders::ColourToFb(colour));
}

bool LocalFramebuffer::Clip(int& x, int& y, int& width, int& height, int& skipX, int& skipY) const {
  const std::int64_t left = std::max<std::int64_t>(x, 0), top = std::max<std::int64_t>(y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + width, m_width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + height, m_height);
  if (width <= 0 || height <= 0 || left >= right || top >= bottom) return false;
  skipX = int(left - x);
  skipY = int(top - y);
  x = int(left);
  y = int(top);
  width = int(right - left);
  height = int(bottom - top);
  return true;
}

void LocalFramebuffer::FillPixels(int x, int y, int width, int height, decoders::FbPixel pixel) {
  int skipX = 0, skipY = 0;
  if (!Clip(x, y, width, height, skipX, skipY)) return;
  for (int r = 0; r < height; ++r) std::fill_n(Row(y + r) + x, width, pixel);
}

void LocalFramebuffer::PutRows(int x, int y, int width, int height, const std::uint8_t* rows, std::size_t stride,
                               const decoders::PixelConverter& converter) {
  int skipX = 0, skipY = 0;
  if (!Clip(x, y, width, height, skipX, skipY)) return;
  rows += std::size_t(skipY) * stride + std::size_t(skipX) * std::size_t(converter.BytesPerPixel());
  converter.Rows(rows, stride, Row(y) + x, RowPixels(), std::size_t(width), std::size_t(height));
}

void LocalFramebuffer::PutPixels(int x, int y, int width, int height, const decoders::FbPixel* rows,
                                 std::size_t stride) {
  int skipX = 0, skipY = 0;
  if (!Clip(x, y, width, height, skipX, skipY)) return;
  rows += std::size_t(skipY) * stride + std::size_t(skipX);
  for (int r = 0; r < height; ++r, rows += stride) std::memcpy(Row(y + r) + x, rows, std::size_t(width) * kPixelBytes);
}

// Areas wholly inside move row by row, in the order that reads every source row before it is
// overwritten; others go through the drawing layer, which clips them.
bool LocalFramebuffer::CopyWithin(int x, int y, int width, int height, int sourceX, int sourceY) {
  if (!Contains(x, y, width, height) || !Contains(sourceX, sourceY, width, height))
    return win::BitBlt(m_dc, x, y, width, height, m_dc, sourceX, sourceY, win::SRCCOPY) != 0;
  const std::size_t rowBytes = std::size_t(width) * kPixelBytes;
  if (rowBytes == 0) return true;
  if (y <= sourceY) {
    for (int r = 0; r < height; ++r) std::memmove(Row(y + r) + x, Row(sourceY + r) + sourceX, rowBytes);
  } else {
    for (int r = height - 1; r >= 0; --r) std::memmove(Row(y + r) + x, Row(sourceY + r) + sourceX, rowBytes);
  }
  return true;
}

std::vector<std::uint8_t> LocalFramebuffer::Rgb() const {
  std::vector<std::uint8_t> rgb(std::size_t(m_width) * std::size_t(m_height) * 3);
  const std::size_t pixels = std::size_t(m_width) * std::size_t(m_height);
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = m_bits[i * 4 + 2];
    rgb[i * 3 + 1] = m_bits[i * 4 + 1];
    rgb[i * 3 + 2] = m_bits[i * 4];
  }
  return rgb;
}
