// Stretched copies (nearest pixel or area-averaged) and constant-alpha blends between DC bitmaps.
// The source area is read out through its colours first, so source and destination may overlap.
#include "win/gdi/Stretch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "win/gdi/Blit.h"
#include "win/gdi/DeviceContext.h"

namespace win {
namespace {

// Copies a rectangle from one context's bitmap to another at a new size, or blends it over what is
// there. Both calls check their arguments, then Lookup fetches the two bitmaps and the
// destination's stretch mode under the table lock; the shared pointers in Pair keep the bitmaps
// alive afterwards. ReadArea decodes the whole source rectangle before the first pixel is written.
// StretchBlt then picks pixels with Nearest or averages them by the weights of AreaTaps, while
// AlphaBlend picks with Nearest and mixes with the destination.
struct Pair {
  std::shared_ptr<Bitmap> dest, source;
  int mode = COLORONCOLOR;
};

// Fails for an unknown handle, a screen context, or a bitmap that is absent or not a DIB. The pair
// may be partly filled by then, so use it only after true.
bool Lookup(HDC dest, HDC source, Pair& pair) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto d = table.Find<DeviceContext>(guard, dest);
  auto s = table.Find<DeviceContext>(guard, source);
  if (!d || !s || d->GetType() == DeviceContext::Type::Screen || s->GetType() == DeviceContext::Type::Screen)
    return false;
  pair.dest = d->Target();
  pair.source = s->Target();
  pair.mode = d->stretchMode;
  return pair.dest && pair.source && pair.dest->IsDib() && pair.source->IsDib();
}

bool Inside(const Bitmap& b, int x, int y, int w, int h) {
  // The sums are 64-bit so that a large x plus w cannot wrap round to a small number. An area that
  // ends exactly at the edge is inside.
  return x >= 0 && y >= 0 && std::int64_t{x} + w <= b.Width() && std::int64_t{y} + h <= b.Height();
}

// The source area as colours (and raw alpha for 32-bit sources), row by row.
struct Area {
  int width = 0, height = 0;
  std::vector<COLORREF> colours;
  std::vector<BYTE> alpha;
};

// The caller must have checked the area with Inside, as the reads here are not clipped.
Area ReadArea(Bitmap& b, int x, int y, int w, int h) {
  Area area;
  area.width = w;
  area.height = h;
  area.colours.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  area.alpha.resize(area.colours.size());
  const bool hasAlpha = b.Format().BitCount() == 32;
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      const DWORD v = b.Value(x + col, y + row);
      const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(w) + static_cast<std::size_t>(col);
      area.colours[i] = b.Format().Decode(v);
      // In a 32-bit source the top byte is the alpha; for other depths 255 makes the pixel opaque.
      area.alpha[i] = hasAlpha ? static_cast<BYTE>(v >> 24) : 255;
    }
  return area;
}

// For each destination index of an axis, the source pixels it covers with their share in 1/65536
// (the shares of one index sum to exactly 65536, so flat areas stay exactly flat).
struct Tap {
  int index;
  std::int64_t weight;
};
// A row share times a column share is at most 2^32, so even a full sum for channel value 255 stays
// below 2^40 and fits 64 bits.
constexpr std::int64_t kOne = 65536;
// Shrinking 3 pixels to 2 gives a scale of 1.5: index 0 covers source pixel 0 fully and half of
// pixel 1, with weights 43691 and 21845. Shrinking 3 to 1 gives three times 21845, and the missing
// 1 goes to the first of them.
std::vector<std::vector<Tap>> AreaTaps(int destSize, int sourceSize) {
  std::vector<std::vector<Tap>> taps(static_cast<std::size_t>(destSize));
  const double scale = static_cast<double>(sourceSize) / destSize;
  for (int d = 0; d < destSize; ++d) {
    auto& list = taps[static_cast<std::size_t>(d)];
    const double from = d * scale, to = (d + 1) * scale;
    std::int64_t total = 0;
    for (int s = static_cast<int>(std::floor(from)); s < sourceSize && s < to; ++s) {
      const double overlap = std::min<double>(to, s + 1) - std::max<double>(from, s);
      const auto w = static_cast<std::int64_t>(std::lround(overlap / scale * kOne));
      if (w <= 0) continue;
      list.push_back({s, w});
      total += w;
    }
    // The entry starts at weight 0 and receives the full 65536 below. It also keeps max_element
    // from returning end(), which must not be dereferenced.
    if (list.empty()) list.push_back({std::min(static_cast<int>(from), sourceSize - 1), 0});
    // Rounding leftovers go to the largest share.
    std::max_element(list.begin(), list.end(), [](const Tap& a, const Tap& b) { return a.weight < b.weight; })->weight +=
        kOne - total;
  }
  return taps;
}

// Maps the centre of a destination pixel to the source, in whole numbers. From 2 pixels to 4,
// indices 0 to 3 give 0, 0, 1, 1. For d below destSize the result stays below sourceSize.
int Nearest(int d, int destSize, int sourceSize) {
  return static_cast<int>((std::int64_t{2} * d + 1) * sourceSize / (std::int64_t{2} * destSize));
}

BYTE Channel(COLORREF c, int shift) { return static_cast<BYTE>(c >> shift); }

}  // namespace

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int x1, int y1, int width1, int height1,
                DWORD rop) {
  if (rop != SRCCOPY || width <= 0 || height <= 0 || width1 <= 0 || height1 <= 0) return FALSE;
  // Equal sizes leave before Lookup and Inside, so here BitBlt's own rules for handles and
  // clipping apply.
  if (width == width1 && height == height1) return BitBlt(dest, x, y, width, height, source, x1, y1, rop);
  Pair pair;
  if (!Lookup(dest, source, pair) || !Inside(*pair.source, x1, y1, width1, height1)) return FALSE;
  if (width > Bitmap::kMaxSide || height > Bitmap::kMaxSide) return FALSE;
  const Area area = ReadArea(*pair.source, x1, y1, width1, height1);
  Bitmap& target = *pair.dest;
  const DibFormat& format = target.Format();
  // Only the part inside the destination bitmap is computed.
  const int fromX = std::max(0, -x), toX = static_cast<int>(std::min<std::int64_t>(width, std::int64_t{target.Width()} - x));
  // With y = -5, height 20 and a target 10 high, rows 5 to 14 are computed and land on 0 to 9. If
  // nothing overlaps, the loops do not run and the call still succeeds.
  const int fromY = std::max(0, -y), toY = static_cast<int>(std::min<std::int64_t>(height, std::int64_t{target.Height()} - y));
  if (pair.mode != HALFTONE) {
    for (int row = fromY; row < toY; ++row) {
      // The row is counted from the unclipped top, so clipping does not change which source pixel
      // is picked.
      const int sy = Nearest(row, height, height1);
      for (int col = fromX; col < toX; ++col) {
        const int sx = Nearest(col, width, width1);
        target.SetValue(x + col, y + row, format.Encode(area.colours[static_cast<std::size_t>(sy) * width1 + sx]));
      }
    }
    return TRUE;
  }
  const auto tapsX = AreaTaps(width, width1), tapsY = AreaTaps(height, height1);
  for (int row = fromY; row < toY; ++row) {
    for (int col = fromX; col < toX; ++col) {
      std::int64_t sum[3] = {0, 0, 0};
      for (const Tap& ty : tapsY[static_cast<std::size_t>(row)])
        for (const Tap& tx : tapsX[static_cast<std::size_t>(col)]) {
          const COLORREF c = area.colours[static_cast<std::size_t>(ty.index) * width1 + tx.index];
          const std::int64_t w = ty.weight * tx.weight;
          sum[0] += w * Channel(c, 0);
          sum[1] += w * Channel(c, 8);
          sum[2] += w * Channel(c, 16);
        }
      // Adding half of 2^32 before the division rounds to nearest; a flat area of channel value
      // 200 comes out as 200.
      auto byte = [](std::int64_t v) { return static_cast<BYTE>(std::clamp<std::int64_t>((v + kOne * kOne / 2) / (kOne * kOne), 0, 255)); };
      target.SetValue(x + col, y + row, format.Encode(RGB(byte(sum[0]), byte(sum[1]), byte(sum[2]))));
    }
  }
  return TRUE;
}

BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int x1, int y1, int width1, int height1,
                BLENDFUNCTION blend) {
  if (blend.BlendOp != AC_SRC_OVER || blend.BlendFlags != 0 || (blend.AlphaFormat & ~AC_SRC_ALPHA) != 0) return FALSE;
  if (width <= 0 || height <= 0 || width1 <= 0 || height1 <= 0 || width > Bitmap::kMaxSide || height > Bitmap::kMaxSide)
    return FALSE;
  Pair pair;
  if (!Lookup(dest, source, pair) || !Inside(*pair.source, x1, y1, width1, height1)) return FALSE;
  const bool perPixel = (blend.AlphaFormat & AC_SRC_ALPHA) != 0;
  // Per-pixel blending needs the alpha byte that ReadArea takes from 32-bit pixels.
  if (perPixel && pair.source->Format().BitCount() != 32) return FALSE;
  const Area area = ReadArea(*pair.source, x1, y1, width1, height1);
  Bitmap& target = *pair.dest;
  const DibFormat& format = target.Format();
  const unsigned constant = blend.SourceConstantAlpha;
  // A rounded v × a / 255: a = 255 returns v unchanged and a = 0 returns 0.
  auto scale = [](unsigned v, unsigned a) { return (v * a + 127) / 255; };
  for (int row = 0; row < height; ++row) {
    const int sy = Nearest(row, height, height1);
    for (int col = 0; col < width; ++col) {
      const int dx = x + col, dy = y + row;
      if (dx < 0 || dy < 0 || dx >= target.Width() || dy >= target.Height()) continue;
      const std::size_t i = static_cast<std::size_t>(sy) * width1 + static_cast<std::size_t>(Nearest(col, width, width1));
      const COLORREF s = area.colours[i], d = format.Decode(target.Value(dx, dy));
      BYTE out[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned sv = Channel(s, 8 * c), dv = Channel(d, 8 * c);
        if (!perPixel) {
          // For source 200, destination 100 and constant 128 this is (25600 + 12700 + 127) / 255 =
          // 150.
          out[c] = static_cast<BYTE>((sv * constant + dv * (255 - constant) + 127) / 255);
        } else {
          // Premultiplied source: scaled by the constant, then over the destination.
          const unsigned alpha = scale(area.alpha[i], constant);
          // The source colour already contains its own alpha, so only the constant scales it,
          // while the destination is scaled by what the combined alpha leaves. Source 100 with
          // alpha 128, constant 255 and destination 200 give 100 + 100 = 200. The cap handles
          // colours larger than their alpha.
          out[c] = static_cast<BYTE>(std::min(255u, scale(sv, constant) + scale(dv, 255 - alpha)));
        }
      }
      target.SetValue(dx, dy, format.Encode(RGB(out[0], out[1], out[2])));
    }
  }
  return TRUE;
}

}  // namespace win
