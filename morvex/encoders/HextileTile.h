// One Hextile tile's colour analysis and subrectangle part, shared by Hextile and ZlibHex: the
// subencoding bits, ClassifyTileColours and EncodeTileSubrects for each pixel size.
#pragma once

#include <algorithm>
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
  const auto at = [&](std::size_t i) { return subrects::Load<Pixel>(tile.data() + i * sizeof(Pixel)); };
  constexpr std::size_t kBlock = 8;  // pixels compared at once, so the common cases vectorise
  const Pixel c1 = at(0);
  std::size_t i = 0;
  // The run of colour 1: whole blocks first, the block with another colour pixel by pixel.
  for (; i + kBlock <= pixels; i += kBlock) {
    Pixel diff = 0;
    for (std::size_t k = 0; k < kBlock; ++k) diff |= Pixel(at(i + k) ^ c1);
    if (diff != 0) break;
  }
  while (i < pixels && at(i) == c1) ++i;
  std::size_t n1 = i, n2 = 0;
  Pixel c2{};
  if (i < pixels) {
    out.solid = false;
    c2 = at(i++);
    n2 = 1;
    // Two colours in whole blocks; a block with a third colour is walked to find where it stops.
    for (; i + kBlock <= pixels; i += kBlock) {
      std::size_t ones = 0, twos = 0;
      for (std::size_t k = 0; k < kBlock; ++k) {
        const Pixel p = at(i + k);
        ones += p == c1;
        twos += p == c2;
      }
      if (ones + twos != kBlock) break;
      n1 += ones;
      n2 += twos;
    }
    for (; i < pixels; ++i) {
      const Pixel p = at(i);
      if (p == c1) {
        ++n1;
      } else if (p == c2) {
        ++n2;
      } else {
        out.mono = false;
        break;
      }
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

// True when the greedy search must find at least `count` subrectangles. Every subrectangle is of
// one colour other than bg and has one top-left corner: a pixel whose left and upper neighbours
// (where there are any) hold other colours. The search covers such a pixel only by a subrectangle
// starting at it, so the number of these pixels is a lower bound.
template <typename Pixel>
bool SubrectsAtLeast(std::span<const std::uint8_t> tile, int width, int height, Pixel bg, std::size_t count) {
  const std::size_t w = std::size_t(width), h = std::size_t(height);
  if (count == 0) return true;
  if (tile.size() < w * h * sizeof(Pixel)) return false;
  const auto at = [&](std::size_t x, std::size_t y) {
    return subrects::Load<Pixel>(tile.data() + (y * w + x) * sizeof(Pixel));
  };
  std::size_t corners = 0;
  for (std::size_t y = 0; y < h; ++y) {
    Pixel left = bg;
    for (std::size_t x = 0; x < w; ++x) {
      const Pixel p = at(x, y);
      const bool newInRow = x == 0 || p != left;
      const bool newInColumn = y == 0 || p != at(x, y - 1);
      corners += std::size_t(p != bg && newInRow && newInColumn);
      left = p;
    }
    if (corners >= count) return true;
  }
  return false;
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
  // Give up before searching when the records the tile needs for sure would not fit.
  const std::size_t room = std::min(limit, out.size());
  const std::size_t needed = room < 1 + record ? 1 : std::min<std::size_t>((room - 1) / record + 1, 256);
  // bg is one of the tile's colours, so more records than the other pixels cannot be needed.
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  if (needed < pixels && SubrectsAtLeast<Pixel>(tile, width, height, bg, needed)) return 0;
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
