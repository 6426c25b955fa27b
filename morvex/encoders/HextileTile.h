// One Hextile tile's colour analysis and subrectangle part, shared by Hextile and ZlibHex: the
// subencoding bits, ClassifyTileColours and EncodeTileSubrects for each pixel size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "morvex/encoders/Subrects.h"

namespace hextile {

constexpr int kTileSize = 16;
// Subencoding bits.
constexpr std::uint8_t Raw = 0x01;
constexpr std::uint8_t BackgroundSpecified = 0x02;
constexpr std::uint8_t ForegroundSpecified = 0x04;
constexpr std::uint8_t AnySubrects = 0x08;
constexpr std::uint8_t SubrectsColoured = 0x10;

template <typename Pixel>
struct TileColours {
  Pixel bg{};
  Pixel fg{};
  bool mono = true;   // at most two colours
  bool solid = true;  // one colour
};

// The first pixel is colour 1, the first other one colour 2; a third colour stops the walk.
// The background is colour 1 only when it was counted more often than colour 2 by then.
template <typename Pixel>
TileColours<Pixel> ClassifyTileColours(std::span<const std::uint8_t> tile, int width, int height) {
  TileColours<Pixel> out;
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  if (pixels == 0 || tile.size() < pixels * sizeof(Pixel)) return out;
  const Pixel c1 = subrects::Load<Pixel>(tile.data());
  Pixel c2{};
  std::size_t n1 = 0, n2 = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const Pixel p = subrects::Load<Pixel>(tile.data() + i * sizeof(Pixel));
    if (p == c1) {
      ++n1;
    } else if (out.solid) {
      out.solid = false;
      c2 = p;
      ++n2;
    } else if (p == c2) {
      ++n2;
    } else {
      out.mono = false;
      break;
    }
  }
  if (n1 > n2) {
    out.bg = c1;
    out.fg = c2;
  } else {
    out.bg = c2;
    out.fg = c1;
  }
  return out;
}

// The count byte and the records after it into out (coloured: each record starts with its
// pixel); the tile's pixels are painted with bg as they are found. 0 when the part would pass
// the tile's raw size (or out's room, or 255 records): the tile must go raw.
template <typename Pixel>
std::size_t EncodeTileSubrects(std::span<std::uint8_t> tile, int width, int height, Pixel bg, bool coloured,
                               std::span<std::uint8_t> out) {
  const std::size_t limit = std::size_t(width) * std::size_t(height) * sizeof(Pixel);
  const std::size_t record = coloured ? sizeof(Pixel) + 2 : 2;
  if (out.empty()) return 0;
  std::size_t length = 1;
  unsigned count = 0;
  const bool ok = subrects::Search<Pixel>(tile, width, height, bg, [&](Pixel c, int x, int y, int w, int h) {
    if (length + record > limit || length + record > out.size() || count == 255) return false;
    std::uint8_t* p = out.data() + length;
    if (coloured) {
      subrects::Store<Pixel>(p, c);
      p += sizeof(Pixel);
    }
    p[0] = std::uint8_t(x << 4 | y);
    p[1] = std::uint8_t((w - 1) << 4 | (h - 1));
    length += record;
    ++count;
    return true;
  });
  if (!ok) return 0;
  out[0] = std::uint8_t(count);
  return length;
}

}  // namespace hextile
