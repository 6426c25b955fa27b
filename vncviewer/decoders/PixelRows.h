// Wire pixels to framebuffer pixels in rows: the conversion for one pixel format is chosen once
// (a masked copy when the format is the framebuffer's own, byte shifts, or per-channel tables)
// and then runs over whole rows in loops made for each pixel size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rfb/PixelFormat.h"
#include "win/gdi/GdiTypes.h"

namespace decoders {

// A framebuffer pixel: the little-endian word of the bytes blue, green, red and one of no meaning
// (0 as the decoders write it, but where libjpeg-turbo wrote JPEG rows in place).
using FbPixel = std::uint32_t;

inline FbPixel ColourToFb(win::COLORREF c) { return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF); }
inline FbPixel RgbToFb(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r << 16 | g << 8 | b; }

class PixelConverter {
 public:
  enum class Kind { kSame, kByteShifts, kTables };

  explicit PixelConverter(const rfb::PixelFormat& pf);

  const rfb::PixelFormat& Format() const { return m_format; }
  Kind Form() const { return m_kind; }
  int BytesPerPixel() const { return m_bpp; }
  // One pixel value (as ReadPixel gives it): PixelToColour's colour as a framebuffer pixel.
  FbPixel One(std::uint32_t pixel) const {
    switch (m_kind) {
      case Kind::kSame: return pixel & 0xFFFFFF;
      case Kind::kByteShifts:
        return (pixel >> m_shift[0] & 0xFF) << 16 | (pixel >> m_shift[1] & 0xFF) << 8 | (pixel >> m_shift[2] & 0xFF);
      default:
        return m_table[0][pixel >> m_shift[0] & m_mask[0]] | m_table[1][pixel >> m_shift[1] & m_mask[1]] |
               m_table[2][pixel >> m_shift[2] & m_mask[2]];
    }
  }
  // n packed wire pixels at in to n framebuffer pixels at out.
  void Row(const std::uint8_t* in, FbPixel* out, std::size_t n) const { Rows(in, 0, out, 0, n, 1); }
  // rows rows of n pixels each, inStride bytes and outStride pixels apart.
  void Rows(const std::uint8_t* in, std::size_t inStride, FbPixel* out, std::size_t outStride, std::size_t n,
            std::size_t rows) const;

 private:
  template <int Bpp>
  void RowTables(const std::uint8_t* in, FbPixel* out, std::size_t n) const;

  rfb::PixelFormat m_format;
  Kind m_kind = Kind::kTables;
  int m_bpp = 0;
  unsigned m_shift[3] = {};
  std::uint32_t m_mask[3] = {};
  std::vector<FbPixel> m_table[3];  // per channel, the value placed at its framebuffer byte
};

// Sets the fourth byte of rows rows of n pixels, stride pixels apart, to 0: what is left of the
// conversion when a pixel's bytes were written in the framebuffer's layout by someone else.
void ClearUnusedBytes(FbPixel* out, std::size_t stride, std::size_t n, std::size_t rows);

// The converter for pf, kept per thread and made again only when the format changes; valid
// until the next call on the same thread with another format.
const PixelConverter& ConverterFor(const rfb::PixelFormat& pf);

}  // namespace decoders
