// The union of regions, band by band: each band between two box edges holds the merged spans of
// the boxes crossing it.
#include "win/gdi/RegionCombine.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "win/gdi/Region.h"

namespace win {

namespace {

// Merges two regions' boxes into a set without overlaps and stores it in an existing destination
// region. The combined list is cut into horizontal bands at every top and bottom edge, and the
// horizontal spans in each band are sorted and joined. Lookups and the update share one hold of
// the table's lock.
std::vector<Region::Box> Union(const std::vector<Region::Box>& all) {
  std::vector<int> edges;
  for (const Region::Box& b : all) {
    edges.push_back(b.top);
    edges.push_back(b.bottom);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<Region::Box> out;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    const int top = edges[i], bottom = edges[i + 1];
    std::vector<std::pair<int, int>> spans;
    // No box edge falls inside a band, so a box covers it fully or not at all.
    for (const Region::Box& b : all)
      if (b.top <= top && b.bottom >= bottom && b.left < b.right) spans.emplace_back(b.left, b.right);
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 0; k < spans.size();) {
      int left = spans[k].first, right = spans[k].second;
      // Using <= also joins spans that merely touch: 0–5 and 5–9 become 0–9.
      for (++k; k < spans.size() && spans[k].first <= right; ++k) right = std::max(right, spans[k].second);
      out.push_back({left, top, right, bottom});
    }
  }
  return out;
}

}  // namespace

int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
  if (mode != RGN_OR) return 0;
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto d = table.Find<Region>(guard, dest);
  auto ra = table.Find<Region>(guard, a);
  auto rb = table.Find<Region>(guard, b);
  if (!d || !ra || !rb) return 0;
  // The boxes are copied before dest is changed, so dest may be the same region as a or b.
  std::vector<Region::Box> all = ra->Boxes();
  all.insert(all.end(), rb->Boxes().begin(), rb->Boxes().end());
  d->SetBoxes(Union(all));
  const std::size_t n = d->Boxes().size();
  // The platform's codes: 1 for an empty region, 2 for a single box, 3 for several; 0 above means
  // failure.
  return n == 0 ? 1 : n == 1 ? 2 : 3;
}

}  // namespace win
