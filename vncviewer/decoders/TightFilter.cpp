// Tight's filters, compact length and packed-pixel rule: pure functions of the filtered bytes.
#include <algorithm>

#include "vncviewer/decoders/BasicDecoders.h"
#include "vncviewer/decoders/TightDecoder.h"

namespace decoders::tight {

bool IsPacked(const rfb::PixelFormat& pf) {
  return pf.bitsPerPixel == 32 && pf.depth == 24 && pf.redMax == 255 && pf.greenMax == 255 && pf.blueMax == 255;
}

bool CompactLength(const std::uint8_t* bytes, std::size_t n, std::uint32_t& value, std::size_t& used) {
  value = 0;
  for (std::size_t i = 0; i < n && i < 3; ++i) {
    const bool last = i == 2 || (bytes[i] & 0x80) == 0;
    value |= std::uint32_t(i == 2 ? bytes[i] : bytes[i] & 0x7F) << (7 * i);
    if (last) {
      used = i + 1;
      return true;
    }
  }
  return false;
}

void Filter::Start(FilterKind kind, int width, const rfb::PixelFormat& pf, const win::COLORREF* palette,
                   int paletteSize) {
  kind_ = kind;
  width_ = width;
  pf_ = pf;
  packed_ = IsPacked(pf);
  paletteSize_ = std::clamp(paletteSize, 0, kMaxPalette);
  if (palette != nullptr) std::copy_n(palette, paletteSize_, palette_);
  if (kind == FilterKind::Gradient) previous_.assign(std::size_t(width) * 3, 0);
}

int Filter::BitsPerPixel() const {
  if (kind_ == FilterKind::Palette) return paletteSize_ == 2 ? 1 : 8;
  return packed_ ? 24 : pf_.bitsPerPixel;
}

win::COLORREF Filter::Colour(const std::uint8_t* in) const {
  if (packed_) return kPaletteRelative | std::uint32_t{in[2]} << 16 | std::uint32_t{in[1]} << 8 | in[0];
  return PixelToColour(pf_, ReadPixel(in, PixelBytes()));
}

bool Filter::Rows(const std::uint8_t* in, int rows, win::COLORREF* out) {
  const std::size_t w = std::size_t(width_), rowBytes = RowBytes();
  for (int r = 0; r < rows; ++r, in += rowBytes, out += w) {
    switch (kind_) {
      case FilterKind::Copy:
        for (std::size_t c = 0; c < w; ++c) out[c] = Colour(in + c * std::size_t(PixelBytes()));
        break;
      case FilterKind::Palette:
        if (paletteSize_ == 2) {
          for (std::size_t c = 0; c < w; ++c) out[c] = palette_[(in[c / 8] >> (7 - c % 8)) & 1];
        } else {
          for (std::size_t c = 0; c < w; ++c) {
            if (in[c] >= paletteSize_) return false;
            out[c] = palette_[in[c]];
          }
        }
        break;
      case FilterKind::Gradient:
        GradientRow(in, out);
        break;
    }
  }
  return true;
}

// Each component is stored as its difference from left + above - above-left, clamped to the
// component's range; the first pixel of a row is predicted from the one above.
void Filter::GradientRow(const std::uint8_t* in, win::COLORREF* out) {
  const int max[3] = {packed_ ? 255 : pf_.redMax, packed_ ? 255 : pf_.greenMax, packed_ ? 255 : pf_.blueMax};
  const int shift[3] = {pf_.redShift, pf_.greenShift, pf_.blueShift};
  int left[3] = {0, 0, 0}, aboveLeft[3] = {0, 0, 0};
  for (std::size_t c = 0; c < std::size_t(width_); ++c) {
    int stored[3];
    if (packed_) {
      for (int k = 0; k < 3; ++k) stored[k] = in[c * 3 + std::size_t(k)];
    } else {
      const std::uint32_t v = ReadPixel(in + c * std::size_t(PixelBytes()), PixelBytes());
      for (int k = 0; k < 3; ++k) stored[k] = shift[k] > 31 ? 0 : int((v >> shift[k]) & std::uint32_t(max[k]));
    }
    std::uint32_t pixel = 0;
    int value[3];
    for (int k = 0; k < 3; ++k) {
      std::uint16_t& above = previous_[c * 3 + std::size_t(k)];
      const int prediction = std::clamp(left[k] + above - aboveLeft[k], 0, max[k]);
      value[k] = (stored[k] + prediction) & max[k];
      aboveLeft[k] = above;
      above = std::uint16_t(value[k]);
      left[k] = value[k];
      if (shift[k] <= 31) pixel |= std::uint32_t(value[k]) << shift[k];
    }
    out[c] = packed_ ? kPaletteRelative | std::uint32_t(value[2]) << 16 | std::uint32_t(value[1]) << 8 | value[0]
                     : PixelToColour(pf_, pixel);
  }
}

}  // namespace decoders::tight
