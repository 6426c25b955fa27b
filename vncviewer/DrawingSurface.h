// The drawing surface: a top-down DIB section in a client pixel format, whose pixel memory the
// Ultra decoders fill directly; and the row copy they use. The caller holds the framebuffer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rfb/PixelFormat.h"
#include "win/gdi/GdiTypes.h"

class DrawingSurface {
 public:
  // Null when the format is not one the surface holds (8, 16, 24 or 32 bits per pixel; true colour
  // with masks that do not overlap) or the size is below 1 or beyond the drawing layer's bounds.
  static std::unique_ptr<DrawingSurface> Create(int width, int height, const rfb::PixelFormat& format);
  ~DrawingSurface();
  DrawingSurface(const DrawingSurface&) = delete;
  DrawingSurface& operator=(const DrawingSurface&) = delete;

  // The header the DIB section is made from: bit-field masks above 8 bits per pixel, and for 8-bit
  // true colour the colour table of every pixel value below 2^depth (the rest black).
  static win::BITMAPINFO Header(int width, int height, const rfb::PixelFormat& format);

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  int BytesPerPixel() const { return m_bytesPerPixel; }
  const rfb::PixelFormat& Format() const { return m_format; }
  bool Matches(int width, int height, const rfb::PixelFormat& format) const;
  win::HDC DC() const { return m_dc; }
  std::uint8_t* Bits() const { return m_bits; }
  std::size_t Stride() const { return m_stride; }
  // The pixel value at (x, y), little-endian as the decoders read it; the caller keeps it inside.
  std::uint32_t Value(int x, int y) const;

 private:
  DrawingSurface() = default;

  int m_width = 0, m_height = 0, m_bytesPerPixel = 0;
  rfb::PixelFormat m_format;
  win::HBITMAP m_bitmap = nullptr;
  win::HDC m_dc = nullptr;
  win::HGDIOBJ m_previous = nullptr;
  std::uint8_t* m_bits = nullptr;
  std::size_t m_stride = 0;
};

// Copies h rows of w packed pixels from source into destination at (x, y); destination rows are
// rowPixels pixels long. The caller has checked that the area lies inside the destination.
void CopyRectRows(int w, int h, int x, int y, int bytesPerPixel, const std::uint8_t* source,
                  std::uint8_t* destination, std::size_t rowPixels);
