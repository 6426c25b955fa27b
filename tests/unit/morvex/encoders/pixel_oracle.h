// Independent per-pixel reference for the translation tests: components taken with the
// source masks, scaled to the destination maxima with rounding, packed and written byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rfb/PixelFormat.h"

namespace oracle {

inline std::uint32_t Component(std::uint32_t pixel, unsigned shift, unsigned max) {
  return (pixel >> shift) & max;
}

inline std::uint32_t Scale(std::uint32_t c, unsigned inMax, unsigned outMax) {
  return inMax == 0 ? 0 : std::uint32_t((std::uint64_t(c) * outMax + inMax / 2) / inMax);
}

inline std::uint32_t Mask(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// A true-colour pixel value of format in, converted to format out (value, not bytes).
inline std::uint32_t Convert(std::uint32_t p, const rfb::PixelFormat& in, const rfb::PixelFormat& out) {
  const std::uint32_t r = Scale(Component(p, in.redShift, in.redMax), in.redMax, out.redMax);
  const std::uint32_t g = Scale(Component(p, in.greenShift, in.greenMax), in.greenMax, out.greenMax);
  const std::uint32_t b = Scale(Component(p, in.blueShift, in.blueMax), in.blueMax, out.blueMax);
  return ((r << out.redShift) | (g << out.greenShift) | (b << out.blueShift)) & Mask(out.bitsPerPixel);
}

// An 8-bit palette colour converted to format out.
inline std::uint32_t FromRgb(unsigned r, unsigned g, unsigned b, const rfb::PixelFormat& out) {
  const auto s = [](unsigned v, unsigned max) { return (v * max + 127) / 255; };
  return ((s(r, out.redMax) << out.redShift) | (s(g, out.greenMax) << out.greenShift) |
          (s(b, out.blueMax) << out.blueShift)) & Mask(out.bitsPerPixel);
}

// Bytes of a pixel value in the format's byte order.
inline void Put(std::vector<std::uint8_t>& bytes, std::uint32_t v, const rfb::PixelFormat& pf) {
  const unsigned n = pf.bitsPerPixel / 8;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned byte = pf.bigEndian ? n - 1 - i : i;
    bytes.push_back(std::uint8_t(v >> (8 * byte)));
  }
}

// Little-endian pixel at p (the host order of the screen formats in the tests).
inline std::uint32_t Get(const std::uint8_t* p, unsigned bitsPerPixel) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < bitsPerPixel / 8; ++i) v |= std::uint32_t(p[i]) << (8 * i);
  return v;
}

// Deterministic pixels that set only bits inside the format's channel masks.
inline std::vector<std::uint8_t> Framebuffer(const rfb::PixelFormat& pf, int width, int height, std::uint32_t seed) {
  std::vector<std::uint8_t> fb;
  std::uint32_t x = seed * 2654435761u + 1;
  for (int i = 0; i < width * height; ++i) {
    x = x * 1664525u + 1013904223u;
    std::uint32_t v = (((x >> 8) & pf.redMax) << pf.redShift) | (((x >> 16) & pf.greenMax) << pf.greenShift) |
                      (((x >> 3) ^ (x >> 24)) & pf.blueMax) << pf.blueShift;
    if (!pf.trueColour) v = (x >> 12) & 0xFF;
    for (unsigned b = 0; b < pf.bitsPerPixel / 8u; ++b) fb.push_back(std::uint8_t(v >> (8 * b)));
  }
  return fb;
}

}  // namespace oracle
