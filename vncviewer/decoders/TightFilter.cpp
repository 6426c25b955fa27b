// Tight's filters, compact length and packed-pixel rule: pure functions of the filtered bytes.
#include <algorithm>

#include "vncviewer/decoders/BasicDecoders.h"
#include "vncviewer/decoders/TightDecoder.h"

namespace decoders::tight {

// Turns rows of filtered Tight data into framebuffer pixels, and holds the length and pixel-size
// rules needed to read that data. Start fixes the filter, width, format and palette, and RowBytes
// then says how many bytes each row takes, so it must come before Rows or Colour. Rows may be
// called repeatedly for successive batches of one rectangle. The gradient filter carries the last
// row from batch to batch in previous_, so batches must come in order from the top.
bool IsPacked(const rfb::PixelFormat& pf) {
  return pf.bitsPerPixel == 32 && pf.depth == 24 && pf.redMax == 255 && pf.greenMax == 255 && pf.blueMax == 255;
}

// Seven bits come from each of the first two bytes, low bits first, and all eight from the third,
// so 4194303 is the largest value. For example 0x90 0x4E gives 16 + 78 * 128 = 10000 with used =
// 2. On false, used is left unset and value is partial.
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

void Filter::Start(FilterKind kind, int width, const rfb::PixelFormat& pf, const FbPixel* palette, int paletteSize) {
  kind_ = kind;
  width_ = width;
  pf_ = pf;
  packed_ = IsPacked(pf);
  paletteSize_ = std::clamp(paletteSize, 0, kMaxPalette);
  if (palette != nullptr) std::copy_n(palette, paletteSize_, palette_);
  // A zero row above the rectangle makes the first row's prediction depend on its left neighbour
  // alone.
  if (kind == FilterKind::Gradient) previous_.assign(std::size_t(width) * 3, 0);
}

int Filter::BitsPerPixel() const {
  // Two colours need one bit per pixel, padded to whole bytes by row: 10 pixels take 2 bytes.
  if (kind_ == FilterKind::Palette) return paletteSize_ == 2 ? 1 : 8;
  return packed_ ? 24 : pf_.bitsPerPixel;
}

FbPixel Filter::Colour(const std::uint8_t* in) const {
  if (packed_) return RgbToFb(in[0], in[1], in[2]);
  return ConverterFor(pf_).One(ReadPixel(in, PixelBytes()));
}

bool Filter::Rows(const std::uint8_t* in, int rows, FbPixel* out, std::size_t stride) {
  const std::size_t w = std::size_t(width_), rowBytes = RowBytes();
  const PixelConverter* converter = kind_ == FilterKind::Copy && !packed_ ? &ConverterFor(pf_) : nullptr;
  if (kind_ == FilterKind::Palette && paletteSize_ != 2) {
    // The whole batch is checked before any pixel is written. One-bit rows skip this, as a bit can
    // only pick entry 0 or 1.
    std::uint8_t highest = 0;
    for (std::size_t i = 0; i < rowBytes * std::size_t(std::max(rows, 0)); ++i) highest = std::max(highest, in[i]);
    if (highest >= paletteSize_) return false;
  }
  for (int r = 0; r < rows; ++r, in += rowBytes, out += stride) {
    switch (kind_) {
      case FilterKind::Copy:
        if (packed_) {
          for (std::size_t c = 0; c < w; ++c) out[c] = RgbToFb(in[c * 3], in[c * 3 + 1], in[c * 3 + 2]);
        } else {
          converter->Row(in, out, w);
        }
        break;
      case FilterKind::Palette:
        if (paletteSize_ == 2) {
          const FbPixel p0 = palette_[0], p1 = palette_[1];
          // The leftmost pixel is the top bit: pixel 9 is bit 6 of the second byte.
          for (std::size_t c = 0; c < w; ++c) out[c] = (in[c / 8] >> (7 - c % 8)) & 1 ? p1 : p0;
        } else {
          for (std::size_t c = 0; c < w; ++c) out[c] = palette_[in[c]];
        }
        break;
      case FilterKind::Gradient:
        if (packed_) {
          PackedGradientRow(in, out);
        } else {
          GradientRow(in, out);
        }
        break;
    }
  }
  return true;
}

// Each component is stored as its difference from left + above - above-left, clamped to the
// component's range; the first pixel of a row is predicted from the one above.
void Filter::PackedGradientRow(const std::uint8_t* in, FbPixel* out) {
  std::uint16_t* above = previous_.data();
  int left[3] = {0, 0, 0}, aboveLeft[3] = {0, 0, 0};
  for (std::size_t c = 0; c < std::size_t(width_); ++c, in += 3, above += 3) {
    int value[3];
    for (int k = 0; k < 3; ++k) {
      const int up = above[k];
      // With left 200, up 100 and above-left 20 the sum 280 is clamped to 255; a stored 10 then
      // wraps to 9.
      const int prediction = std::clamp(left[k] + up - aboveLeft[k], 0, 255);
      value[k] = (in[k] + prediction) & 255;
      // The old value is kept before its slot is overwritten, as the next pixel needs it as
      // above-left.
      aboveLeft[k] = up;
      above[k] = std::uint16_t(value[k]);
      left[k] = value[k];
    }
    out[c] = RgbToFb(std::uint32_t(value[0]), std::uint32_t(value[1]), std::uint32_t(value[2]));
  }
}

void Filter::GradientRow(const std::uint8_t* in, FbPixel* out) {
  const int max[3] = {pf_.redMax, pf_.greenMax, pf_.blueMax};
  const int shift[3] = {pf_.redShift, pf_.greenShift, pf_.blueShift};
  const PixelConverter& converter = ConverterFor(pf_);
  int left[3] = {0, 0, 0}, aboveLeft[3] = {0, 0, 0};
  for (std::size_t c = 0; c < std::size_t(width_); ++c) {
    int stored[3];
    const std::uint32_t v = ReadPixel(in + c * std::size_t(PixelBytes()), PixelBytes());
    for (int k = 0; k < 3; ++k) stored[k] = shift[k] > 31 ? 0 : int((v >> shift[k]) & std::uint32_t(max[k]));
    std::uint32_t pixel = 0;
    for (int k = 0; k < 3; ++k) {
      std::uint16_t& above = previous_[c * 3 + std::size_t(k)];
      const int prediction = std::clamp(left[k] + above - aboveLeft[k], 0, max[k]);
      // The maximum serves as a bit mask, so with 31 a stored 20 and a prediction of 15 give 35 &
      // 31 = 3.
      const int value = (stored[k] + prediction) & max[k];
      aboveLeft[k] = above;
      above = std::uint16_t(value);
      left[k] = value;
      // The pixel is rebuilt in the wire format so that the converter can scale it. Shifting a
      // 32-bit value by more than 31 is undefined, so such a component stays 0.
      if (shift[k] <= 31) pixel |= std::uint32_t(value) << shift[k];
    }
    out[c] = converter.One(pixel);
  }
}

}  // namespace decoders::tight
