// Tight decoding's parts apart from the connection: the packed-pixel rule, the compact length and
// the three filters that turn rows of filtered data into framebuffer pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rfb/PixelFormat.h"
#include "vncviewer/decoders/PixelRows.h"

namespace decoders::tight {

constexpr int kStreams = 4;
constexpr std::size_t kWorkAreaBytes = 409600;  // filtered rows and their colours, per portion
constexpr std::size_t kZlibPortion = 512;       // compressed bytes fed to zlib at a time
constexpr int kMaxPalette = 256;

// True when Tight sends this format's pixels as three bytes red, green, blue.
bool IsPacked(const rfb::PixelFormat& pf);

// Decodes the compact length in bytes[0..n): false while another byte is needed, else true with
// its value and the bytes it took in `used`.
bool CompactLength(const std::uint8_t* bytes, std::size_t n, std::uint32_t& value, std::size_t& used);

enum class FilterKind { Copy, Palette, Gradient };

class Filter {
 public:
  // Starts a filter for rows of `width` pixels; for the palette, `palette` holds its pixels.
  void Start(FilterKind kind, int width, const rfb::PixelFormat& pf, const FbPixel* palette = nullptr,
             int paletteSize = 0);
  // Bits per pixel of the filtered data: 1 or 8 for a palette, 24 packed, else the format's.
  int BitsPerPixel() const;
  std::size_t RowBytes() const { return (std::size_t(BitsPerPixel()) * std::size_t(width_) + 7) / 8; }
  // Turns `rows` rows of filtered data into rows of width pixels, `stride` pixels apart from out;
  // false, with nothing written, when a palette index lies beyond the palette.
  bool Rows(const std::uint8_t* in, int rows, FbPixel* out, std::size_t stride);
  bool Rows(const std::uint8_t* in, int rows, FbPixel* out) { return Rows(in, rows, out, std::size_t(width_)); }

  // One pixel of the format (packed or not) as a framebuffer pixel; `in` holds PixelBytes().
  FbPixel Colour(const std::uint8_t* in) const;
  int PixelBytes() const { return packed_ ? 3 : pf_.bitsPerPixel / 8; }

 private:
  void GradientRow(const std::uint8_t* in, FbPixel* out);
  void PackedGradientRow(const std::uint8_t* in, FbPixel* out);

  FilterKind kind_ = FilterKind::Copy;
  int width_ = 0;
  rfb::PixelFormat pf_;
  bool packed_ = false;
  FbPixel palette_[kMaxPalette] = {};
  int paletteSize_ = 0;
  std::vector<std::uint16_t> previous_;  // the row above, three components per pixel
};

}  // namespace decoders::tight
