// The drawing surface's DIB section in the client format, and the row copy of the Ultra decoders.
#include "vncviewer/DrawingSurface.h"

#include <cstring>

#include "vncviewer/ClientConnection.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/BasicDecoders.h"
#include "win/gdi/Gdi.h"

namespace {

// 16-bit colour value of channel value v of maximum max, the colour table's rounding.
std::uint32_t Channel16(std::uint32_t v, std::uint32_t max) { return (v * 65535 + max / 2) / max; }

}  // namespace

// Describes the bitmap that Create allocates: 8-bit surfaces go through a colour table, wider ones
// through channel masks. Create checks the sizes and shifts first, as nothing is checked here.
win::BITMAPINFO DrawingSurface::Header(int width, int height, const rfb::PixelFormat& format) {
  win::BITMAPINFO info;
  const int bpp = decoders::WireBytesPerPixel(format.bitsPerPixel);
  // 24 bits per pixel travel as 4 bytes, so the surface holds them as 32.
  const win::WORD bits = win::WORD(bpp * 8);
  info.bmiHeader.biWidth = width;
  // A negative height makes the bitmap top-down, so row 0 comes first in memory. Value relies on
  // this when it multiplies y by the stride.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = bits;
  info.bmiHeader.biCompression = bits <= 8 ? win::BI_RGB : win::BI_BITFIELDS;
  info.bmiHeader.biSizeImage = win::DWORD(std::uint64_t(width) * std::uint64_t(bpp) * std::uint64_t(height));
  // Each mask is the channel maximum moved to its place in the pixel: a maximum of 31 with shift
  // 11 gives 0xF800.
  info.bmiMasks = {win::DWORD(format.redMax) << format.redShift, win::DWORD(format.greenMax) << format.greenShift,
                   win::DWORD(format.blueMax) << format.blueShift};
  if (bits == 8 && format.trueColour) {
    // A depth below 8 fills only the pixel values that it can express, so depth 6 computes 64
    // entries.
    const unsigned entries = format.depth >= 8 ? 256u : 1u << format.depth;
    const std::uint32_t rm = format.redMax, gm = format.greenMax, bm = format.blueMax;
    for (unsigned i = 0; i < entries; ++i) {
      win::RGBQUAD& c = info.bmiColors[i];
      // A channel with maximum 0 stays 0, which avoids dividing by zero. With rm = 7, channel
      // value 5 scales to 46811 of 65535, and its high byte is 182.
      c.rgbRed = rm ? win::BYTE(Channel16((i >> format.redShift) & rm, rm) >> 8) : 0;
      c.rgbGreen = gm ? win::BYTE(Channel16((i >> format.greenShift) & gm, gm) >> 8) : 0;
      // The same rounding as Channel16 written out; the division binds tighter than the shift.
      // With bm = 3, channel value 1 gives 65536 / 3 = 21845, then 85.
      c.rgbBlue = bm ? win::BYTE((bm / 2 + ((i >> format.blueShift) & bm) * 65535) / bm >> 8) : 0;
    }
  }
  return info;
}

std::unique_ptr<DrawingSurface> DrawingSurface::Create(int width, int height, const rfb::PixelFormat& format) {
  const int bpp = decoders::WireBytesPerPixel(format.bitsPerPixel);
  if (width < 1 || height < 1 || bpp == 0) return nullptr;
  // Header shifts 32-bit values by these amounts, and a shift of 32 or more is undefined, so this
  // test has to come before that call.
  if (format.redShift > 31 || format.greenShift > 31 || format.blueShift > 31) return nullptr;
  const win::BITMAPINFO info = Header(width, height, format);
  void* bits = nullptr;
  win::HBITMAP bitmap = win::CreateDIBSection(nullptr, info, win::DIB_RGB_COLORS, &bits);
  if (bitmap == nullptr) return nullptr;
  std::unique_ptr<DrawingSurface> s(new DrawingSurface);
  s->m_width = width;
  s->m_height = height;
  s->m_bytesPerPixel = bpp;
  s->m_format = format;
  // Once stored here, the bitmap belongs to the object, and the early returns below release it
  // through the destructor.
  s->m_bitmap = bitmap;
  s->m_bits = static_cast<std::uint8_t*>(bits);
  // DIB rows are padded to a multiple of four bytes: five pixels of one byte each take 8 bytes,
  // not 5.
  s->m_stride = win::DibStride(width, info.bmiHeader.biBitCount);
  s->m_dc = win::CreateCompatibleDC(nullptr);
  if (s->m_dc == nullptr) return nullptr;
  s->m_previous = win::SelectObject(s->m_dc, bitmap);
  if (s->m_previous == nullptr) return nullptr;
  // SetDIBColorTable acts on the DIB section selected into the DC, so it has to follow
  // SelectObject.
  if (bpp == 1) win::SetDIBColorTable(s->m_dc, 0, 256, info.bmiColors.data());
  return s;
}

DrawingSurface::~DrawingSurface() {
  if (m_dc != nullptr) {
    // GDI does not delete a bitmap that is still selected into a DC, so the previous one goes back
    // first. Both members may be null after a Create that stopped halfway.
    if (m_previous != nullptr) win::SelectObject(m_dc, m_previous);
    win::DeleteDC(m_dc);
  }
  if (m_bitmap != nullptr) win::DeleteObject(m_bitmap);
}

bool DrawingSurface::Matches(int width, int height, const rfb::PixelFormat& format) const {
  const rfb::PixelFormat& f = m_format;
  return width == m_width && height == m_height && f.bitsPerPixel == format.bitsPerPixel &&
         f.depth == format.depth && f.trueColour == format.trueColour && f.redMax == format.redMax &&
         f.greenMax == format.greenMax && f.blueMax == format.blueMax && f.redShift == format.redShift &&
         f.greenShift == format.greenShift && f.blueShift == format.blueShift;
}

// No bounds check: x and y must lie inside the surface. The row offset uses the stride in bytes,
// which includes the padding.
std::uint32_t DrawingSurface::Value(int x, int y) const {
  return decoders::ReadPixel(m_bits + std::size_t(y) * m_stride + std::size_t(x) * std::size_t(m_bytesPerPixel),
                             m_bytesPerPixel);
}

// The source rows are packed without gaps, while the destination rows lie rowPixels pixels, not
// bytes, apart. With w = 2, x = 3, y = 1, 4 bytes per pixel and rowPixels = 10, source offsets 0
// and 8 go to 52 and 92. Nothing is clipped, so the caller must ensure that the rectangle fits and
// the buffers do not overlap.
void CopyRectRows(int w, int h, int x, int y, int bytesPerPixel, const std::uint8_t* source,
                  std::uint8_t* destination, std::size_t rowPixels) {
  const std::size_t bpp = std::size_t(bytesPerPixel);
  const std::size_t rowBytes = std::size_t(w) * bpp;
  for (int r = 0; r < h; ++r)
    std::memcpy(destination + (std::size_t(y + r) * rowPixels + std::size_t(x)) * bpp,
                source + std::size_t(r) * rowBytes, rowBytes);
}

// The connection's surface.

template <>
void DecoderStateDelete<DrawingSurface>::operator()(DrawingSurface* surface) const {
  delete surface;
}

void ClientConnection::CreateDrawingSurface() {
  std::lock_guard g(m_bitmapdcMutex);
  // The new surface is created before reset deletes the old one, so both exist for a moment. If
  // Create fails, the old one is still dropped and the accessors below return null or 0.
  m_drawingSurface.reset(DrawingSurface::Create(m_width, m_height, m_myFormat).release());
}

win::HDC ClientConnection::DrawingSurfaceDC() const { return m_drawingSurface ? m_drawingSurface->DC() : nullptr; }

std::uint8_t* ClientConnection::DrawingSurfaceBits() const {
  return m_drawingSurface ? m_drawingSurface->Bits() : nullptr;
}

std::size_t ClientConnection::DrawingSurfaceStride() const {
  return m_drawingSurface ? m_drawingSurface->Stride() : 0;
}

// Painting reads from the local image, not from the drawing surface; null while there is no such
// image.
win::HDC ClientConnection::PaintSourceDC() const { return m_localImage ? m_localImage->DC() : nullptr; }
