// Trackers of what part of the screen still has to be sent: changed, cached and copied areas.
#pragma once

#include "rfb/Rect.h"
#include "rfb/UpdateRegion.h"

namespace rfb {

// One update ready for sending; copied and changed never share a pixel.
struct UpdateInfo {
  UpdateRectList cached;
  UpdateRectList copied;  // in an order that is safe for copying in place by copyOffset
  UpdateOffset copyOffset;
  UpdateRectList changed;
};

class UpdateTracker {
 public:
  virtual ~UpdateTracker() = default;
  virtual void AddChanged(const UpdateRegion& region) = 0;
  virtual void AddCached(const UpdateRegion& region) = 0;
  // dest now shows what was at dest - offset.
  virtual void AddCopied(const UpdateRegion& dest, const UpdateOffset& offset) = 0;
};

// Accumulates updates; with copy tracking on it keeps one pending copy with one offset.
class SimpleUpdateTracker : public UpdateTracker {
 public:
  SimpleUpdateTracker() = default;

  void AddChanged(const UpdateRegion& region) override;
  void AddCached(const UpdateRegion& region) override;
  void AddCopied(const UpdateRegion& dest, const UpdateOffset& offset) override;

  virtual void EnableCopyRect(bool on);
  // Moves the parts inside clip out of this tracker.
  virtual void FlushUpdate(UpdateTracker& target, const UpdateRegion& clip);
  virtual void FlushUpdate(UpdateInfo& info, const UpdateRegion& clip);
  virtual void GetUpdate(UpdateTracker& target) const;
  virtual void GetUpdate(UpdateInfo& info) const;
  virtual const UpdateRegion& GetChangedRegion() const;
  virtual const UpdateRegion& GetCachedRegion() const;
  virtual const UpdateRegion& GetCopiedRegion() const;
  virtual bool IsEmpty() const;
  virtual void Clear();  // the offset and the copy switch stay

 private:
  UpdateRegion changed_;
  UpdateRegion cached_;
  UpdateRegion copied_;
  UpdateOffset copyOffset_;
  bool copyEnabled_ = false;
};

// Passes to its child only what lies inside the clip region.
class ClippedUpdateTracker : public UpdateTracker {
 public:
  ClippedUpdateTracker(UpdateTracker& child, const UpdateRegion& clip) : child_(child), clip_(clip) {}

  void AddChanged(const UpdateRegion& region) override;
  void AddCached(const UpdateRegion& region) override;
  // A part whose source lies outside the clip region reaches the child as changed.
  void AddCopied(const UpdateRegion& dest, const UpdateOffset& offset) override;

  virtual void SetClipRegion(UpdateRegion clip);

 private:
  UpdateTracker& child_;  // not owned
  UpdateRegion clip_;
};

}  // namespace rfb
