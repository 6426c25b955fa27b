// The pixel format of a DIB section: bits per pixel, colour masks or colour table, and the
// conversion of one pixel value to and from a COLORREF.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "win/gdi/Gdi.h"

namespace win {

class DibFormat {
 public:
  // The format a header describes; nullopt when it is not one the layer supports:
  // 1 and 8 bits with a colour table, 16/24/32 bits BI_RGB, 16/32 bits BI_BITFIELDS with contiguous,
  // non-overlapping, non-zero masks that fit the pixel.
  static std::optional<DibFormat> FromInfo(const BITMAPINFO& info);
  // The platform's default bitmap of a fresh memory DC: one bit, black and white.
  static DibFormat Monochrome();

  WORD BitCount() const { return bitCount_; }
  DWORD Compression() const { return compression_; }
  bool HasColourTable() const { return bitCount_ <= 8; }
  // Red, green, blue; the implied ones for BI_RGB.
  const std::array<DWORD, 3>& Masks() const { return masks_; }

  UINT ColourCount() const { return colourCount_; }
  const RGBQUAD& Colour(UINT index) const { return colours_[index]; }
  void SetColour(UINT index, const RGBQUAD& colour) { colours_[index] = colour; }

  // A pixel value read from or written to little-endian memory (BitCount() / 8 bytes); formats
  // below 8 bits go through Bitmap::Value.
  DWORD Read(const BYTE* pixel) const;
  void Write(BYTE* pixel, DWORD value) const;

  // Components narrower than 8 bits come back in the high bits (white in 5-6-5 is 248, 252, 248);
  // a table index past the table is black.
  COLORREF Decode(DWORD value) const;
  // The value closest to the colour: components cut to the mask widths, or the nearest table
  // entry (the lowest index among equals).
  DWORD Encode(COLORREF colour) const;

 private:
  DibFormat() = default;

  WORD bitCount_ = 0;
  DWORD compression_ = BI_RGB;
  std::array<DWORD, 3> masks_{};
  UINT colourCount_ = 0;
  std::array<RGBQUAD, 256> colours_{};
};

}  // namespace win
