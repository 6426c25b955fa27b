// UpdateRegion on libX11's region functions; no display connection is involved.
#include "rfb/UpdateRegion.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xregion.h>

#include <new>

namespace rfb {

namespace {

_XRegion* NewRegion() {
  Region r = XCreateRegion();
  if (!r) throw std::bad_alloc();
  return r;
}

// libX11 reports a failed allocation as a zero result.
void Check(int ok) {
  if (!ok) throw std::bad_alloc();
}

std::int32_t Clip(std::int64_t v) {
  return std::int32_t(std::clamp<std::int64_t>(v, UpdateRegion::kMinCoord, UpdateRegion::kMaxCoord));
}

// Adds the rectangle, clipped to the 16-bit range, to region. Clipping first keeps every edge
// representable, so an inverted or over-wide rectangle never wraps into a garbage box.
void UnionClippedRect(_XRegion* region, std::int64_t x1, std::int64_t y1, std::int64_t x2,
                      std::int64_t y2) {
  const std::int32_t cx1 = Clip(x1), cy1 = Clip(y1), cx2 = Clip(x2), cy2 = Clip(y2);
  if (cx1 >= cx2 || cy1 >= cy2) return;
  XRectangle xr;
  xr.x = short(cx1);
  xr.y = short(cy1);
  xr.width = static_cast<unsigned short>(cx2 - cx1);
  xr.height = static_cast<unsigned short>(cy2 - cy1);
  Check(XUnionRectWithRegion(&xr, region, region));
}

}  // namespace

void UpdateRegion::Deleter::operator()(_XRegion* r) const { XDestroyRegion(r); }

UpdateRegion::UpdateRegion() : region_(NewRegion()) {}

UpdateRegion::UpdateRegion(const UpdateRect& r) : UpdateRegion() { Reset(r); }

UpdateRegion::UpdateRegion(const UpdateRegion& other) : UpdateRegion() { Assign(other); }

UpdateRegion& UpdateRegion::operator=(const UpdateRegion& other) {
  Assign(other);
  return *this;
}

UpdateRegion& UpdateRegion::operator=(UpdateRegion&& other) noexcept {
  swap(other);
  return *this;
}

UpdateRegion::~UpdateRegion() = default;

void UpdateRegion::Reset(const UpdateRect& r) {
  Clear();
  UnionClippedRect(region_.get(), r.x1, r.y1, r.x2, r.y2);
}

void UpdateRegion::Clear() {
  // What libX11 itself does to empty a region; the box storage is kept for reuse.
  region_->numRects = 0;
  region_->extents = BOX{0, 0, 0, 0};
}

void UpdateRegion::Assign(const UpdateRegion& other) {
  if (&other == this) return;
  Clear();
  Check(XUnionRegion(region_.get(), other.region_.get(), region_.get()));
}

bool UpdateRegion::IsEmpty() const { return XEmptyRegion(region_.get()) != 0; }

int UpdateRegion::NumRects() const { return int(region_->numRects); }

UpdateRect UpdateRegion::GetBoundingRect() const {
  if (IsEmpty()) return {};
  const BOX& e = region_->extents;
  return {e.x1, e.y1, e.x2, e.y2};
}

void UpdateRegion::Translate(const UpdateOffset& offset) {
  if (IsEmpty() || (offset.dx == 0 && offset.dy == 0)) return;
  const BOX& e = region_->extents;
  const std::int64_t dx = offset.dx, dy = offset.dy;
  if (e.x1 + dx >= kMinCoord && e.x2 + dx <= kMaxCoord && e.y1 + dy >= kMinCoord &&
      e.y2 + dy <= kMaxCoord) {
    XOffsetRegion(region_.get(), offset.dx, offset.dy);
    return;
  }
  // Some box would wrap around in 16 bits: rebuild from the moved boxes, clipped to the range.
  UpdateRegion moved;
  for (long i = 0; i < region_->numRects; ++i) {
    const BOX& b = region_->rects[i];
    UnionClippedRect(moved.region_.get(), b.x1 + dx, b.y1 + dy, b.x2 + dx, b.y2 + dy);
  }
  swap(moved);
}

UpdateRegion UpdateRegion::Union(const UpdateRegion& other) const {
  UpdateRegion result;
  Check(XUnionRegion(region_.get(), other.region_.get(), result.region_.get()));
  return result;
}

UpdateRegion UpdateRegion::Intersect(const UpdateRegion& other) const {
  UpdateRegion result;
  Check(XIntersectRegion(region_.get(), other.region_.get(), result.region_.get()));
  return result;
}

UpdateRegion UpdateRegion::Subtract(const UpdateRegion& other) const {
  UpdateRegion result;
  Check(XSubtractRegion(region_.get(), other.region_.get(), result.region_.get()));
  return result;
}

bool UpdateRegion::GetRects(UpdateRectList& list, bool left_to_right, bool top_down) const {
  const BOX* boxes = region_->rects;
  const long n = region_->numRects;
  list.reserve(list.size() + std::size_t(n));
  auto append = [&](const BOX& b) { list.push_back({b.x1, b.y1, b.x2, b.y2}); };
  // Walk the bands (runs of boxes with one top edge) in the asked order, each in the asked direction.
  long band = top_down ? 0 : n - 1;
  while (band >= 0 && band < n) {
    long first = band, last = band;
    if (top_down) {
      while (last + 1 < n && boxes[last + 1].y1 == boxes[first].y1) ++last;
    } else {
      while (first > 0 && boxes[first - 1].y1 == boxes[last].y1) --first;
    }
    if (left_to_right) {
      for (long i = first; i <= last; ++i) append(boxes[i]);
    } else {
      for (long i = last; i >= first; --i) append(boxes[i]);
    }
    band = top_down ? last + 1 : first - 1;
  }
  return !list.empty();
}

}  // namespace rfb
