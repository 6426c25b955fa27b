// Helpers for the rectangle encoders' tests: screens with noise, gradients and text-like strokes,
// running an encoder over a rectangle, and reading the big-endian fields of what it wrote.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "morvex/encoders/vncEncoder.h"
#include "rfb/PixelFormat.h"
#include "rfb/Rect.h"
#include "tests/unit/morvex/encoders/pixel_oracle.h"

namespace enctest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr rfb::PixelFormat kRgb888 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
inline constexpr rfb::PixelFormat kRgb565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
inline constexpr rfb::PixelFormat kRgb565Big = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0};
inline constexpr rfb::PixelFormat kBgr233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};

// A screen in a little-endian true-colour format, set pixel by pixel as 8-bit RGB.
struct Screen {
  rfb::PixelFormat format;
  int width = 0, height = 0;
  Bytes pixels;

  Screen(const rfb::PixelFormat& pf, int w, int h)
      : format(pf), width(w), height(h), pixels(std::size_t(w) * h * (pf.bitsPerPixel / 8)) {}

  std::size_t Bpp() const { return format.bitsPerPixel / 8u; }
  void SetValue(int x, int y, std::uint32_t v) {
    std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * Bpp()];
    for (std::size_t b = 0; b < Bpp(); ++b) p[b] = std::uint8_t(v >> (8 * b));
  }
  std::uint32_t Value(int x, int y) const { return oracle::Get(&pixels[(std::size_t(y) * width + x) * Bpp()], format.bitsPerPixel); }
  void Set(int x, int y, unsigned r, unsigned g, unsigned b) { SetValue(x, y, oracle::FromRgb(r, g, b, format)); }
  void Fill(int x1, int y1, int x2, int y2, unsigned r, unsigned g, unsigned b) {
    for (int y = std::max(y1, 0); y < std::min(y2, height); ++y)
      for (int x = std::max(x1, 0); x < std::min(x2, width); ++x) Set(x, y, r, g, b);
  }

  // Bands from the top: noise, a horizontal and a vertical gradient, then "text": dark strokes
  // on a light background with a few coloured boxes, so every sub-form of the encoders occurs.
  static Screen Mixed(const rfb::PixelFormat& pf, int w, int h) {
    Screen s(pf, w, h);
    std::uint32_t seed = 7;
    const int band = h / 4;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (y < band) {
          seed = seed * 1664525u + 1013904223u;
          s.Set(x, y, seed >> 24, (seed >> 16) & 0xFF, (seed >> 8) & 0xFF);
        } else if (y < 2 * band) {
          s.Set(x, y, x * 255 / (w - 1), 255 - x * 255 / (w - 1), (y - band) * 255 / band);
        } else if (y < 3 * band) {
          s.Set(x, y, (y - 2 * band) * 255 / band, 128, x * 255 / (w - 1));
        } else {
          const bool stroke = (x % 7 == 1 && (y / 3) % 4 != 0) || ((y % 9 == 4) && (x / 5) % 3 != 2);
          s.Set(x, y, stroke ? 20 : 240, stroke ? 20 : 240, stroke ? 30 : 235);
        }
      }
    s.Fill(w / 3, 3 * band + 2, w / 3 + 20, 3 * band + 11, 200, 30, 30);
    s.Fill(w / 2, 3 * band + 5, w / 2 + 9, h - 1, 30, 30, 200);
    return s;
  }
};

// The screen translated into format out by the independent per-pixel oracle, as bytes.
inline Bytes Translated(const Screen& s, const rfb::PixelFormat& out, const rfb::UpdateRect& r) {
  Bytes bytes;
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x) oracle::Put(bytes, oracle::Convert(s.Value(x, y), s.format, out), out);
  return bytes;
}

// Sets the encoder's formats; throws when the pair cannot be translated.
inline void Prepare(vncEncoder& enc, const Screen& s, const rfb::PixelFormat& remote) {
  enc.UseLocalFormat(s.format, s.width);  // false until the remote format is known too
  if (!enc.UseRemoteFormat(remote))
    throw std::runtime_error("format pair refused");
}

// Encodes rect into a buffer of the encoder's own size; the buffer is cut to what was written.
inline Bytes Encode(vncEncoder& enc, const Screen& s, const rfb::UpdateRect& r) {
  Bytes out(enc.BufferSizeFor(r.x2 - r.x1, r.y2 - r.y1));
  const std::size_t n = enc.EncodeRect(s.pixels, out, r);
  if (n > out.size()) throw std::runtime_error("encoder reported more bytes than its buffer holds");
  out.resize(n);
  return out;
}

inline std::uint32_t U16(const Bytes& b, std::size_t at) { return std::uint32_t(b.at(at)) << 8 | b.at(at + 1); }
inline std::uint32_t U32(const Bytes& b, std::size_t at) { return U16(b, at) << 16 | U16(b, at + 2); }

// The 12-byte rectangle header.
inline Bytes Header(int x, int y, int w, int h, std::int32_t encoding) {
  const auto e = std::uint32_t(encoding);
  return {std::uint8_t(x >> 8), std::uint8_t(x), std::uint8_t(y >> 8), std::uint8_t(y),
          std::uint8_t(w >> 8), std::uint8_t(w), std::uint8_t(h >> 8), std::uint8_t(h),
          std::uint8_t(e >> 24), std::uint8_t(e >> 16), std::uint8_t(e >> 8), std::uint8_t(e)};
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace enctest
