// The viewer's own copy of the remote screen: a 32-bit bitmap selected into a memory DC, drawn
// into with the drawing layer's calls, and pixels and fills written into its bits directly. The
// caller holds the connection's framebuffer lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vncviewer/decoders/PixelRows.h"
#include "win/gdi/GdiTypes.h"

class LocalFramebuffer {
 public:
  // Null when the bitmap or its DC cannot be made (size below 1 or beyond the layer's bounds).
  static std::unique_ptr<LocalFramebuffer> Create(int width, int height);
  ~LocalFramebuffer();
  LocalFramebuffer(const LocalFramebuffer&) = delete;
  LocalFramebuffer& operator=(const LocalFramebuffer&) = delete;

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  win::HDC DC() const { return m_dc; }

  void SetPixel(int x, int y, win::COLORREF colour);
  // Clipped to the bitmap.
  void Fill(int x, int y, int width, int height, win::COLORREF colour);
  void FillPixels(int x, int y, int width, int height, decoders::FbPixel pixel);
  // One block transfer of the bitmap onto itself; overlapping areas copy as if through a buffer.
  bool CopyWithin(int x, int y, int width, int height, int sourceX, int sourceY);

  // Whole areas for the decoders, each clipped to the bitmap once. PutRows converts height rows of
  // width wire pixels, rows `stride` bytes apart; PutPixels copies rows of framebuffer pixels,
  // `stride` pixels apart.
  void PutRows(int x, int y, int width, int height, const std::uint8_t* rows, std::size_t stride,
               const decoders::PixelConverter& converter);
  void PutPixels(int x, int y, int width, int height, const decoders::FbPixel* rows, std::size_t stride);
  // Whether the area lies wholly in the bitmap, and then its rows to write straight into.
  bool Contains(int x, int y, int width, int height) const {
    return x >= 0 && y >= 0 && width >= 0 && height >= 0 && std::int64_t{x} + width <= m_width &&
           std::int64_t{y} + height <= m_height;
  }
  decoders::FbPixel* Row(int y) { return reinterpret_cast<decoders::FbPixel*>(m_bits) + std::size_t(y) * std::size_t(m_width); }
  std::size_t RowPixels() const { return std::size_t(m_width); }
  // Rows top-down, 3 bytes (red, green, blue) a pixel.
  std::vector<std::uint8_t> Rgb() const;

 private:
  LocalFramebuffer(int width, int height, win::HBITMAP bitmap, win::HDC dc, std::uint8_t* bits)
      : m_width(width), m_height(height), m_bitmap(bitmap), m_dc(dc), m_bits(bits) {}
  // The part of the area inside the bitmap: false when none is; else its corner and size, and how
  // far its corner lies from the area's.
  bool Clip(int& x, int& y, int& width, int& height, int& skipX, int& skipY) const;

  int m_width, m_height;
  win::HBITMAP m_bitmap;
  win::HDC m_dc;
  win::HGDIOBJ m_previous = nullptr;
  std::uint8_t* m_bits;  // top-down rows of B, G, R, unused
};
