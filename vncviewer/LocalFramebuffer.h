// The viewer's own copy of the remote screen: a 32-bit bitmap selected into a memory DC, drawn
// into with the drawing layer's calls, and pixels and fills written into its bits directly. The
// caller holds the connection's framebuffer lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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
  // One block transfer of the bitmap onto itself; overlapping areas copy as if through a buffer.
  bool CopyWithin(int x, int y, int width, int height, int sourceX, int sourceY);
  // Rows top-down, 3 bytes (red, green, blue) a pixel.
  std::vector<std::uint8_t> Rgb() const;

 private:
  LocalFramebuffer(int width, int height, win::HBITMAP bitmap, win::HDC dc, std::uint8_t* bits)
      : m_width(width), m_height(height), m_bitmap(bitmap), m_dc(dc), m_bits(bits) {}

  int m_width, m_height;
  win::HBITMAP m_bitmap;
  win::HDC m_dc;
  win::HGDIOBJ m_previous = nullptr;
  std::uint8_t* m_bits;  // top-down rows of B, G, R, unused
};
