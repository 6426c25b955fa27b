// The known pictures peer tests put on a display.
#include "tests/peers/support/Picture.h"

#include <algorithm>
#include <cmath>

namespace peers {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

constexpr int kTile = 64;
constexpr Rgb kPalette[8] = {{200, 30, 40},  {30, 160, 60},  {40, 70, 210}, {230, 200, 20},
                             {20, 190, 200}, {180, 40, 170}, {250, 140, 0}, {90, 90, 90}};
constexpr Rgb kGridLine = {128, 128, 128};
constexpr Rgb kWhite = {255, 255, 255};
constexpr Rgb kBlack = {0, 0, 0};

Rgb PatternPixel(int x, int y) {
  if (x % kTile == 0 || y % kTile == 0) return kGridLine;
  const int tx = x / kTile, ty = y / kTile, ix = x % kTile, iy = y % kTile;
  const Rgb base = kPalette[(tx * 5 + ty * 3) % 8];
  switch ((tx + ty) % 4) {
    case 1: return (ix + iy) % 2 ? kWhite : base;
    case 2: return ((ix + iy) / 4) % 2 ? kBlack : base;
    case 3:
      if (ix >= 8 && ix < 40 && iy >= 12 && iy < 52)
        return {static_cast<std::uint8_t>(255 - base[0]), static_cast<std::uint8_t>(255 - base[1]),
                static_cast<std::uint8_t>(255 - base[2])};
      return base;
    default: return base;
  }
}

std::uint8_t Clamp(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Smooth waves with a little per-pixel noise, so no two neighbours need be equal.
Rgb PhotoPixel(int x, int y, int width, int height) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  const double n = static_cast<double>(h % 9) - 4.0;
  const double fx = static_cast<double>(x), fy = static_cast<double>(y);
  return {Clamp(128 + 100 * std::sin(fx * 0.021 + fy * 0.013) + n),
          Clamp(128 + 100 * std::sin(fy * 0.017 - fx * 0.008 + 1.0) - n),
          Clamp((fx + fy) * 255.0 / std::max(1, width + height - 2) + n / 2)};
}

}  // namespace

std::optional<PictureKind> PictureKindNamed(const std::string& name) {
  if (name == "pattern") return PictureKind::kPattern;
  if (name == "photo") return PictureKind::kPhoto;
  return std::nullopt;
}

std::array<std::uint8_t, 3> PicturePixel(PictureKind kind, int x, int y, int width, int height) {
  return kind == PictureKind::kPattern ? PatternPixel(x, y) : PhotoPixel(x, y, width, height);
}

RgbImage MakePicture(PictureKind kind, int width, int height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Rgb p = PicturePixel(kind, x, y, width, height);
      std::copy(p.begin(), p.end(), &out.rgb[(static_cast<std::size_t>(y) * width + x) * 3]);
    }
  return out;
}

}  // namespace peers
