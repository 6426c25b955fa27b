// The greedy subrectangle search shared by RRE, CoRRE and Hextile: pixels of one size read from a
// packed block of translated pixels, each found area painted with the background.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace subrects {

template <typename Pixel>
Pixel Load(const std::uint8_t* p) {
  Pixel v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename Pixel>
void Store(std::uint8_t* p, Pixel v) {
  std::memcpy(p, &v, sizeof v);
}

// getBgColour: at 8 bits the most frequent value (on a tie the one that reached the top count
// first), at 16 and 32 bits the first pixel.
template <typename Pixel>
Pixel BackgroundColour(std::span<const std::uint8_t> block, std::size_t pixels) {
  if constexpr (sizeof(Pixel) == 1) {
    std::size_t counts[256] = {};
    std::size_t best = 0;
    std::uint8_t colour = pixels > 0 ? block[0] : 0;
    for (std::size_t i = 0; i < pixels; ++i)
      if (++counts[block[i]] > best) {
        best = counts[block[i]];
        colour = block[i];
      }
    return colour;
  } else {
    return pixels > 0 ? Load<Pixel>(block.data()) : Pixel{};
  }
}

// Runs the search over a width × height block (rows packed, Pixel a pixel); emit(colour, x, y,
// w, h) is called for each subrectangle before its area is painted with bg, and returns false to
// give up. Returns false when emit gave up.
template <typename Pixel, typename Emit>
bool Search(std::span<std::uint8_t> block, int width, int height, Pixel bg, Emit&& emit) {
  const std::size_t w = std::size_t(width), h = std::size_t(height);
  if (block.size() < w * h * sizeof(Pixel)) return false;
  std::uint8_t* data = block.data();
  const auto at = [&](std::size_t x, std::size_t y) { return data + (y * w + x) * sizeof(Pixel); };
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = at(0, y);
    for (std::size_t x = 0;; ++x) {
      // Most pixels are background: pass them eight at a time, then one by one.
      for (; x + 8 <= w; x += 8) {
        Pixel diff = 0;
        for (std::size_t k = 0; k < 8; ++k) diff |= Pixel(Load<Pixel>(row + (x + k) * sizeof(Pixel)) ^ bg);
        if (diff != 0) break;
      }
      while (x < w && Load<Pixel>(row + x * sizeof(Pixel)) == bg) ++x;
      if (x == w) break;
      const Pixel c = Load<Pixel>(row + x * sizeof(Pixel));
      // Down the column while it holds c; on each row the end of the run of c from x.
      std::size_t hx = x, hy = y, vx = x, vy = y;
      bool horizontalGoesOn = true;
      for (std::size_t j = y; j < h && Load<Pixel>(at(x, j)) == c; ++j) {
        // The first row's run bounds what the others can change: hx, and vx below it.
        std::size_t i = x;
        const std::size_t end = j == y ? w - 1 : hx;
        while (i < end && Load<Pixel>(at(i + 1, j)) == c) ++i;
        if (j == y) {
          hx = vx = i;
        } else {
          if (i < vx) vx = i;
          if (horizontalGoesOn && i >= hx) hy = j;
          else horizontalGoesOn = false;
        }
        vy = j;
      }
      const std::size_t horizontalArea = (hx - x + 1) * (hy - y + 1);
      const std::size_t verticalArea = (vx - x + 1) * (vy - y + 1);
      const bool horizontal = horizontalArea > verticalArea;
      const std::size_t rx = horizontal ? hx : vx, ry = horizontal ? hy : vy;
      if (!emit(c, int(x), int(y), int(rx - x + 1), int(ry - y + 1))) return false;
      for (std::size_t j = y; j <= ry; ++j)
        for (std::size_t i = x; i <= rx; ++i) Store<Pixel>(at(i, j), bg);
      x = rx;  // the rest of this row's part is background now
    }
  }
  return true;
}

}  // namespace subrects
