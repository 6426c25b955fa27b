// Regions: rectangles, and ellipses and rounded rectangles as one box per row.
#include "win/gdi/Region.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "win/gdi/Gdi.h"

namespace win {

bool Region::Contains(int x, int y) const {
  return std::any_of(boxes_.begin(), boxes_.end(), [x, y](const Box& b) {
    return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
  });
}

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  std::vector<Region::Box> boxes;
  if (left < right && top < bottom) boxes.push_back({left, top, right, bottom});
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return static_cast<HRGN>(table.Insert(guard, std::make_shared<Region>(std::move(boxes))));
}

namespace {

HRGN Enter(std::vector<Region::Box> boxes) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return static_cast<HRGN>(table.Insert(guard, std::make_shared<Region>(std::move(boxes))));
}

// Rows of a rectangle whose corners are quarters of a cornerW × cornerH ellipse (the whole
// rectangle's size makes an ellipse). Each row spans what the corner curve leaves at its centre.
HRGN RoundedRows(int left, int top, int right, int bottom, double cornerW, double cornerH) {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  constexpr std::int64_t kMaxSide = 65535;
  if (std::int64_t{right} - left > kMaxSide || std::int64_t{bottom} - top > kMaxSide) return nullptr;
  const double rx = std::min(cornerW, double(right - left)) / 2, ry = std::min(cornerH, double(bottom - top)) / 2;
  std::vector<Region::Box> boxes;
  for (int y = top; y < bottom; ++y) {
    double inset = 0;
    const double cy = y + 0.5;
    const double fromEdge = std::min(cy - top, bottom - cy);  // distance of the row centre from the nearer edge
    if (ry > 0 && fromEdge < ry) {
      const double d = (ry - fromEdge) / ry;
      inset = rx * (1 - std::sqrt(std::max(0.0, 1 - d * d)));
    }
    const int x0 = left + static_cast<int>(std::lround(inset)), x1 = right - static_cast<int>(std::lround(inset));
    if (x0 < x1) boxes.push_back({x0, y, x1, y + 1});
  }
  return Enter(std::move(boxes));
}

}  // namespace

HRGN CreateEllipticRgn(int left, int top, int right, int bottom) {
  return RoundedRows(left, top, right, bottom, std::abs(double(right) - left), std::abs(double(bottom) - top));
}

HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int width, int height) {
  return RoundedRows(left, top, right, bottom, std::abs(width), std::abs(height));
}

BOOL PtInRegion(HRGN handle, int x, int y) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto region = table.Find<Region>(guard, handle);
  return region && region->Contains(x, y) ? TRUE : FALSE;
}

}  // namespace win
