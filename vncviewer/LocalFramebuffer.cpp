// The local framebuffer bitmap: a top-down 32-bit DIB section that stays selected into its own
// memory DC for its whole life, so decoders and painting share one DC.
#include "vncviewer/LocalFramebuffer.h"

#include "win/gdi/Blit.h"
#include "win/gdi/Fill.h"
#include "win/gdi/Gdi.h"

namespace {
constexpr win::WORD kBitsPerPixel = 32;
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
      new LocalFramebuffer(width, height, bitmap, dc, static_cast<const std::uint8_t*>(bits)));
  fb->m_previous = win::SelectObject(dc, bitmap);
  if (fb->m_previous == nullptr) return nullptr;
  return fb;
}

LocalFramebuffer::~LocalFramebuffer() {
  if (m_previous != nullptr) win::SelectObject(m_dc, m_previous);
  win::DeleteDC(m_dc);
  win::DeleteObject(m_bitmap);
}

void LocalFramebuffer::SetPixel(int x, int y, win::COLORREF colour) { win::SetPixel(m_dc, x, y, colour); }

void LocalFramebuffer::Fill(int x, int y, int width, int height, win::COLORREF colour) {
  const win::RECT r{x, y, x + width, y + height};
  win::FillSolidRect(m_dc, r, colour);
}

bool LocalFramebuffer::CopyWithin(int x, int y, int width, int height, int sourceX, int sourceY) {
  return win::BitBlt(m_dc, x, y, width, height, m_dc, sourceX, sourceY, win::SRCCOPY) != 0;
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
