// The known pictures peer tests put on a display.
#include "tests/peers/support/Picture.h"

#include <algorithm>
#include <cmath>
#include <iterator>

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
  // Tile 1,2 takes entry (5 + 6) % 8 = 3, the yellow one, and style (1 + 2) % 4 = 3, the box in
  // inverted colour.
  const Rgb base = kPalette[(tx * 5 + ty * 3) % 8];
  // The styles are flat colour, a one-pixel checker with white, diagonal black bands four pixels
  // wide, and a 32 x 40 box.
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

// Rounds before limiting. The photo's blue needs the limits: it runs from 0 to 255 and its noise
// adds up to 2 either way, so 257 must become 255 instead of wrapping to 1.
std::uint8_t Clamp(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Smooth waves with a little per-pixel noise, so no two neighbours need be equal.
Rgb PhotoPixel(int x, int y, int width, int height) {
  // The noise is a hash of the coordinates alone, so a pixel has the same value whenever it is
  // computed; n ends up between -4 and 4.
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

// Spreads every input bit over the whole word, so neighbouring cells, whose numbers differ by one,
// get unrelated glyphs.
std::uint32_t Mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  return h ^ (h >> 16);
}

// A line of text on white: 8 x 16 cells, each a glyph of strokes picked by its hash.
Rgb TextPixel(int x, int y, std::uint32_t seed) {
  const int row = y / 16, col = x / 8, cy = y % 16, cx = x % 8;
  const std::uint32_t glyph = Mix(static_cast<std::uint32_t>(row * 977 + col) + seed);
  // White gaps: one hash value in eight is a space, columns 45 to 47 of every 48 form a margin,
  // and rows 0 to 2, rows 14 and 15 and the last column separate the glyphs.
  if ((glyph & 7) == 0 || col % 48 > 44 || cy < 3 || cy > 13 || cx == 7) return kWhite;
  // Each dot tests one hash bit, beginning at bit 3 because the low three already chose the
  // spaces. The pattern repeats every three columns, and the last index, 35, wraps to 3.
  if (!((glyph >> (((cy - 3) * 3 + cx % 3 + 3) % 32)) & 1)) return kWhite;
  return (row * 7 + col / 6) % 11 == 0 ? Rgb{20, 60, 200} : Rgb{24, 24, 24};
}

struct DesktopWindow {
  int x, y, w, h;  // in 1/64ths of the screen
  Rgb title;
};
// Back to front.
constexpr DesktopWindow kWindows[] = {{4, 4, 30, 34, {70, 100, 160}},
                                      {22, 10, 36, 40, {60, 140, 90}},
                                      {38, 20, 24, 36, {150, 80, 60}}};

Rgb DesktopPixel(int x, int y, int width, int height) {
  if (y >= height - 40) {  // the task bar and its buttons
    // A button takes 142 of every 160 pixels, and none starts at or beyond x = 1280.
    const int bx = x % 160;
    if (y >= height - 34 && y < height - 6 && bx >= 8 && bx < 150 && x < 1280) return {70, 70, 84};
    return {36, 36, 44};
  }
  // The table runs back to front, so searching from its end finds the topmost window at this point
  // first.
  for (int i = static_cast<int>(std::size(kWindows)) - 1; i >= 0; --i) {
    const DesktopWindow& win = kWindows[i];
    // With a width of 1280, 4/64 puts the first window's left edge at 80 and 30/64 makes it 600
    // wide.
    const int wx = win.x * width / 64, wy = win.y * height / 64;
    const int ww = win.w * width / 64, wh = win.h * height / 64;
    if (x < wx || y < wy || x >= wx + ww || y >= wy + wh) continue;
    const int lx = x - wx, ly = y - wy;
    if (lx == 0 || ly == 0 || lx == ww - 1 || ly == wh - 1) return {20, 20, 20};
    // A title bar with a 15 x 15 box near its right end.
    if (ly < 28) return (lx > ww - 24 && lx < ww - 8 && ly > 6 && ly < 22) ? Rgb{220, 60, 50} : win.title;
    // A side pane of 120 pixels with an entry every 40 rows.
    if (lx < 120) return (ly % 40 > 8 && ly % 40 < 32 && lx > 16 && lx < 104) ? Rgb{200, 210, 230} : Rgb{238, 238, 238};
    // The window's index seeds the text, so the windows do not show the same lines.
    return TextPixel(lx - 120, ly - 28, static_cast<std::uint32_t>(i) * 7919u);
  }
  return {40, 96, 140};  // the background
}

}  // namespace

std::optional<PictureKind> PictureKindNamed(const std::string& name) {
  if (name == "pattern") return PictureKind::kPattern;
  if (name == "photo") return PictureKind::kPhoto;
  if (name == "desktop") return PictureKind::kDesktop;
  return std::nullopt;
}

std::array<std::uint8_t, 3> PicturePixel(PictureKind kind, int x, int y, int width, int height) {
  switch (kind) {
    case PictureKind::kPattern: return PatternPixel(x, y);
    case PictureKind::kDesktop: return DesktopPixel(x, y, width, height);
    default: return PhotoPixel(x, y, width, height);
  }
}

// Built from PicturePixel, so a test can compute any single pixel again and get what is stored
// here.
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
