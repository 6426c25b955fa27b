// Screen pictures of the kinds an encoder meets (noise, gradients, text, photographs), as
// 32-bit little-endian pixels of red shift 16, green 8, blue 0; shared by tests and benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace content {

enum class Kind { kNoise, kGradient, kText, kPhoto };

inline const char* Name(Kind k) {
  switch (k) {
    case Kind::kNoise: return "noise";
    case Kind::kGradient: return "gradient";
    case Kind::kText: return "text";
    default: return "photo";
  }
}

inline constexpr Kind kAllKinds[] = {Kind::kNoise, Kind::kGradient, Kind::kText, Kind::kPhoto};

inline std::uint32_t Rgb(unsigned r, unsigned g, unsigned b) { return (r & 255) << 16 | (g & 255) << 8 | (b & 255); }

inline std::uint32_t Hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// The pixel at (x, y); seed varies the picture so that incremental updates have changes to send.
inline std::uint32_t Pixel(Kind kind, int x, int y, int width, int height, std::uint32_t seed) {
  switch (kind) {
    case Kind::kNoise:
      return Hash(std::uint32_t(y * width + x) * 2654435761u + seed) & 0xFFFFFF;
    case Kind::kGradient: {
      const unsigned r = unsigned(x * 255 / (width > 1 ? width - 1 : 1));
      const unsigned g = unsigned(y * 255 / (height > 1 ? height - 1 : 1));
      return Rgb(r + seed, g, (r + g) / 2);
    }
    case Kind::kText: {
      // Lines of 8 × 14 cells, each a glyph of strokes from its hash; some words are links.
      const int row = y / 14, col = x / 8, cy = y % 14, cx = x % 8;
      const std::uint32_t glyph = Hash(std::uint32_t(row * 977 + col) + seed);
      const bool space = (glyph & 7) == 0 || col % 40 > 36;
      const bool margin = cy < 2 || cy > 11 || cx == 7;
      if (space || margin || row % 9 == 8) return Rgb(255, 255, 255);
      const bool ink = (glyph >> (((cy - 2) * 3 + cx % 3 + 3) % 32)) & 1;
      if (!ink) return Rgb(255, 255, 255);
      return (row * 7 + col / 6) % 11 == 0 ? Rgb(20, 60, 200) : Rgb(16, 16, 16);
    }
    default: {
      // Smooth shapes with a little grain, as in a photograph.
      const double fx = double(x) / width, fy = double(y) / height, s = seed * 0.1;
      const double r = 128 + 100 * std::sin(6.1 * fx + 2.3 * fy + s) * std::cos(3.7 * fy);
      const double g = 128 + 90 * std::sin(4.3 * fy - 1.7 * fx + s) + 20 * std::cos(9.0 * fx * fy);
      const double b = 110 + 80 * std::cos(5.2 * (fx + fy) - s);
      const int grain = int(Hash(std::uint32_t(y * width + x) + seed) % 7) - 3;
      const auto clamp = [](double v) { return unsigned(v < 0 ? 0 : v > 255 ? 255 : v); };
      return Rgb(clamp(r + grain), clamp(g + grain), clamp(b + grain));
    }
  }
}

// A width × height picture as bytes.
inline std::vector<std::uint8_t> Picture(Kind kind, int width, int height, std::uint32_t seed = 0) {
  std::vector<std::uint8_t> out(std::size_t(width) * std::size_t(height) * 4);
  std::size_t i = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = Pixel(kind, x, y, width, height, seed);
      for (int b = 0; b < 4; ++b) out[i++] = std::uint8_t(v >> (8 * b));
    }
  return out;
}

// Repaints the area (x, y, w, h) of pic (rows of width pixels) with another seed of the same kind.
inline void Repaint(std::vector<std::uint8_t>& pic, Kind kind, int width, int height, int x0, int y0, int w, int h,
                    std::uint32_t seed) {
  for (int y = y0; y < y0 + h && y < height; ++y)
    for (int x = x0; x < x0 + w && x < width; ++x) {
      const std::uint32_t v = Pixel(kind, x, y, width, height, seed);
      for (int b = 0; b < 4; ++b) pic[(std::size_t(y) * width + x) * 4 + b] = std::uint8_t(v >> (8 * b));
    }
}

}  // namespace content
