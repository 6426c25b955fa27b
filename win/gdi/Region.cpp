// Regions. Only rectangles are made so far; combining regions adds to the box list.
#include "win/gdi/Region.h"

#include <algorithm>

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

BOOL PtInRegion(HRGN handle, int x, int y) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto region = table.Find<Region>(guard, handle);
  return region && region->Contains(x, y) ? TRUE : FALSE;
}

}  // namespace win
