// The accumulating and the clipping update trackers.
#include "rfb/UpdateTracker.h"

#include <utility>

namespace rfb {

namespace {

// Copied rectangles go out in the order that lets a viewer copy them in place: a band or box is
// listed before any whose pixels it reads from.
void AppendCopied(const UpdateRegion& copied, const UpdateOffset& offset, UpdateRectList& list) {
  // With offset (0, -10) the box at y = 0 reads from y = 10, so bands go top down and the lower
  // band is read before it is overwritten; a positive dy needs bottom up, and dx decides left or
  // right alike.
  copied.GetRects(list, offset.dx <= 0, offset.dy <= 0);
}

}  // namespace

// May leave pixels in both changed_ and copied_; the UpdateInfo outputs take the overlap out of
// copied.
void SimpleUpdateTracker::AddChanged(const UpdateRegion& region) { changed_ = changed_.Union(region); }

void SimpleUpdateTracker::AddCached(const UpdateRegion& region) { cached_ = cached_.Union(region); }

void SimpleUpdateTracker::AddCopied(const UpdateRegion& dest, const UpdateOffset& offset) {
  if (!copyEnabled_) {
    AddChanged(dest);
    return;
  }
  if (dest.IsEmpty()) return;

  UpdateRegion src = dest;
  src.Translate(-offset);
  const UpdateRegion overlap = src.Intersect(copied_);

  if (overlap.IsEmpty()) {
    // An unrelated move: the one with the larger bounding rectangle stays a copy (ties to the new).
    const std::uint64_t newArea = dest.GetBoundingRect().Area();
    const std::uint64_t oldArea = copied_.GetBoundingRect().Area();
    if (newArea >= oldArea || copied_.IsEmpty()) {
      // Destination pixels whose source is still dirty cannot be copied.
      UpdateRegion invalid = src.Intersect(changed_);
      invalid.Translate(offset);
      // Must run before copied_ is replaced: the old copy is given up here and its pixels have to
      // be sent as changed.
      changed_ = changed_.Union(invalid).Union(copied_);
      copied_ = dest.Subtract(invalid);
      copyOffset_ = offset;
    } else {
      changed_ = changed_.Union(dest);
    }
    return;
  }

  // The move carries pixels a pending copy placed: the clean part composes into one copy.
  UpdateRegion kept = overlap.Subtract(changed_);
  // Example with nothing changed: rows 0..50 pending at offset (0, -10), then rows 0..45 moved by
  // (0, -5). The source, rows 5..50, lies wholly in the pending copy, so rows 0..45 stay copied at
  // (0, -15) and rows 45..50 become changed.
  kept.Translate(offset);
  changed_ = changed_.Union(copied_).Union(dest).Subtract(kept);
  copied_ = kept;
  copyOffset_ += offset;
}

void SimpleUpdateTracker::EnableCopyRect(bool on) { copyEnabled_ = on; }

void SimpleUpdateTracker::FlushUpdate(UpdateTracker& target, const UpdateRegion& clip) {
  const UpdateRegion c = copied_.Intersect(clip);
  const UpdateRegion ch = changed_.Intersect(clip);
  const UpdateRegion ca = cached_.Intersect(clip);
  copied_ = copied_.Subtract(c);
  changed_ = changed_.Subtract(ch);
  cached_ = cached_.Subtract(ca);
  // The copy goes first: a target like this class checks copy sources against its changed area and
  // would reject pixels reported just before.
  if (!c.IsEmpty()) target.AddCopied(c, copyOffset_);
  if (!ch.IsEmpty()) target.AddChanged(ch);
  if (!ca.IsEmpty()) target.AddCached(ca);
}

void SimpleUpdateTracker::FlushUpdate(UpdateInfo& info, const UpdateRegion& clip) {
  // Gives changed priority, so that no pixel goes out in both lists.
  copied_ = copied_.Subtract(changed_);
  info.cached.clear();
  info.copied.clear();
  info.changed.clear();
  const UpdateRegion ch = changed_.Intersect(clip);
  const UpdateRegion c = copied_.Intersect(clip);
  const UpdateRegion ca = cached_.Intersect(clip);
  changed_ = changed_.Subtract(ch);
  copied_ = copied_.Subtract(c);
  cached_ = cached_.Subtract(ca);
  ch.GetRects(info.changed, true, true);
  ca.GetRects(info.cached, true, true);
  AppendCopied(c, copyOffset_, info.copied);
  // The member keeps its value, because copied parts outside clip still wait for a later flush
  // with this offset.
  info.copyOffset = copyOffset_;
}

void SimpleUpdateTracker::GetUpdate(UpdateTracker& target) const {
  if (!copied_.IsEmpty()) target.AddCopied(copied_, copyOffset_);
  if (!changed_.IsEmpty()) target.AddChanged(changed_);
  if (!cached_.IsEmpty()) target.AddCached(cached_);
}

void SimpleUpdateTracker::GetUpdate(UpdateInfo& info) const {
  info.cached.clear();
  info.copied.clear();
  info.changed.clear();
  info.copyOffset = copyOffset_;
  // Subtracts into a temporary, since this call leaves the pending state as it is.
  AppendCopied(copied_.Subtract(changed_), copyOffset_, info.copied);
  changed_.GetRects(info.changed, true, true);
  cached_.GetRects(info.cached, true, true);
}

// These getters return references to the live members, so later calls on the tracker change what
// the caller sees.
const UpdateRegion& SimpleUpdateTracker::GetChangedRegion() const { return changed_; }
const UpdateRegion& SimpleUpdateTracker::GetCachedRegion() const { return cached_; }
const UpdateRegion& SimpleUpdateTracker::GetCopiedRegion() const { return copied_; }

bool SimpleUpdateTracker::IsEmpty() const {
  return changed_.IsEmpty() && copied_.IsEmpty() && cached_.IsEmpty();
}

void SimpleUpdateTracker::Clear() {
  changed_.Clear();
  copied_.Clear();
  cached_.Clear();
}

void ClippedUpdateTracker::AddChanged(const UpdateRegion& region) {
  child_.AddChanged(region.Intersect(clip_));
}

void ClippedUpdateTracker::AddCached(const UpdateRegion& region) {
  child_.AddCached(region.Intersect(clip_));
}

void ClippedUpdateTracker::AddCopied(const UpdateRegion& dest, const UpdateOffset& offset) {
  const UpdateRegion d = dest.Intersect(clip_);
  if (d.IsEmpty()) return;
  UpdateRegion s = d;
  s.Translate(-offset);
  s = s.Intersect(clip_);
  if (!s.IsEmpty()) {
    s.Translate(offset);
    // With clip rows 0..100 and a move of all of them by (0, -20), rows 0..80 are copied and rows
    // 80..100 are changed. Sending the changed part first would dirty the copy's own source.
    child_.AddCopied(s, offset);
  }
  // If no source pixel lies inside the clip, s is empty here and all of d becomes changed.
  const UpdateRegion rest = d.Subtract(s);
  if (!rest.IsEmpty()) child_.AddChanged(rest);
}

// Affects later calls only; what the child already received is not clipped again.
void ClippedUpdateTracker::SetClipRegion(UpdateRegion clip) { clip_ = std::move(clip); }

}  // namespace rfb
