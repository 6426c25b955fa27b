// Pixel formats of DIB sections and the conversion of pixel values.
#include "win/gdi/DibFormat.h"

#include <bit>
#include <climits>

namespace win {
namespace {

// Turns a bitmap header into a pixel format and converts pixel values through it. FromInfo settles
// on a colour table or three masks, and ValidMasks vets caller-supplied masks first, so Extract
// and Insert can count on non-zero contiguous bits. A pixel travels from Read to Decode to become
// a COLORREF, and from Encode to Write on the way back. Formats of 8 bits or fewer look colours up
// in the table and leave the masks unused.
bool ValidMasks(const std::array<DWORD, 3>& masks, WORD bitCount) {
  // The shift is done in 64 bits because shifting a 32-bit one by 32 places would be undefined.
  const std::uint64_t room = (std::uint64_t{1} << bitCount) - 1;
  DWORD seen = 0;
  for (DWORD mask : masks) {
    if (mask == 0 || mask > room || (mask & seen) != 0) return false;
    // Without its trailing zeros a contiguous mask is a run of ones, so adding one clears them
    // all: 0x07E0 gives 0x3F, and 0x3F & 0x40 is 0. A mask with a gap, such as 5, gives 5 & 6 = 4
    // and is refused.
    DWORD shifted = mask >> std::countr_zero(mask);
    if ((shifted & (shifted + 1)) != 0) return false;  // bits not contiguous
    seen |= mask;
  }
  return true;
}

BYTE Extract(DWORD value, DWORD mask) {
  int shift = std::countr_zero(mask);
  int width = std::popcount(mask);
  DWORD component = (value & mask) >> shift;
  return static_cast<BYTE>(width >= 8 ? component >> (width - 8) : component << (8 - width));
}

DWORD Insert(BYTE component, DWORD mask) {
  int shift = std::countr_zero(mask);
  int width = std::popcount(mask);
  // Keeps the component's top bits: 255 for a 5-bit mask is 255 >> 3 = 31, which the 0x7C00 mask's
  // shift of 10 turns into 0x7C00.
  DWORD bits = width >= 8 ? DWORD{component} << (width - 8) : DWORD{component} >> (8 - width);
  return (bits << shift) & mask;
}

}  // namespace

std::size_t DibStride(LONG width, WORD bitCount) {
  if (width < 1) return 0;
  std::uint64_t bits = static_cast<std::uint64_t>(width) * bitCount;
  // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, which round up to 3
  // words, or 12 bytes.
  return static_cast<std::size_t>((bits + 31) / 32 * 4);
}

std::optional<DibFormat> DibFormat::FromInfo(const BITMAPINFO& info) {
  const BITMAPINFOHEADER& header = info.bmiHeader;
  DibFormat format;
  format.bitCount_ = header.biBitCount;
  format.compression_ = header.biCompression;
  switch (header.biBitCount) {
    case 1:
      if (header.biCompression != BI_RGB || header.biClrUsed > 2) return std::nullopt;
      format.colourCount_ = header.biClrUsed == 0 ? 2 : header.biClrUsed;
      for (UINT i = 0; i < format.colourCount_; ++i) format.colours_[i] = info.bmiColors[i];
      return format;
    case 8:
      if (header.biCompression != BI_RGB || header.biClrUsed > 256) return std::nullopt;
      // Zero stands for a full table. The limit of 256 above keeps the loop inside colours_.
      format.colourCount_ = header.biClrUsed == 0 ? 256 : header.biClrUsed;
      for (UINT i = 0; i < format.colourCount_; ++i) format.colours_[i] = info.bmiColors[i];
      return format;
    case 16:
    case 24:
    case 32:
      break;
    default:
      return std::nullopt;
  }
  if (header.biCompression == BI_BITFIELDS) {
    if (header.biBitCount == 24 || !ValidMasks(info.bmiMasks, header.biBitCount)) return std::nullopt;
    format.masks_ = info.bmiMasks;
  } else if (header.biCompression == BI_RGB) {
    format.masks_ = header.biBitCount == 16 ? std::array<DWORD, 3>{0x7C00, 0x03E0, 0x001F}
                                            : std::array<DWORD, 3>{0xFF0000, 0x00FF00, 0x0000FF};
  } else {
    return std::nullopt;
  }
  return format;
}

DibFormat DibFormat::Monochrome() {
  DibFormat format;
  format.bitCount_ = 1;
  format.colourCount_ = 2;
  format.colours_[1] = RGBQUAD{255, 255, 255, 0};
  return format;
}

DWORD DibFormat::Read(const BYTE* pixel) const {
  DWORD value = 0;
  // Assembling the value byte by byte gives the same result whatever the host's byte order. A
  // 1-bit format has no whole byte, so the loop does not run and the value is 0.
  for (int i = 0; i < bitCount_ / 8; ++i) value |= DWORD{pixel[i]} << (8 * i);
  return value;
}

void DibFormat::Write(BYTE* pixel, DWORD value) const {
  for (int i = 0; i < bitCount_ / 8; ++i) pixel[i] = static_cast<BYTE>(value >> (8 * i));
}

COLORREF DibFormat::Decode(DWORD value) const {
  if (HasColourTable()) {
    if (value >= colourCount_) return RGB(0, 0, 0);
    const RGBQUAD& c = colours_[value];
    return RGB(c.rgbRed, c.rgbGreen, c.rgbBlue);
  }
  return RGB(Extract(value, masks_[0]), Extract(value, masks_[1]), Extract(value, masks_[2]));
}

DWORD DibFormat::Encode(COLORREF colour) const {
  const int r = GetRValue(colour), g = GetGValue(colour), b = GetBValue(colour);
  if (HasColourTable()) {
    DWORD best = 0;
    int bestDistance = INT_MAX;
    for (UINT i = 0; i < colourCount_; ++i) {
      int dr = r - colours_[i].rgbRed, dg = g - colours_[i].rgbGreen, db = b - colours_[i].rgbBlue;
      // At most 3 * 255 * 255 = 195075, so the sum fits an int and the first entry always replaces
      // INT_MAX.
      int distance = dr * dr + dg * dg + db * db;
      if (distance < bestDistance) {
        bestDistance = distance;
        best = i;
      }
    }
    return best;
  }
  return Insert(static_cast<BYTE>(r), masks_[0]) | Insert(static_cast<BYTE>(g), masks_[1]) |
         Insert(static_cast<BYTE>(b), masks_[2]);
}

}  // namespace win
