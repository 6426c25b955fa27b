// A set of screen pixels kept as banded, non-overlapping boxes with 16-bit coordinates.
#pragma once

#include <memory>

#include "rfb/Rect.h"

struct _XRegion;  // the region object of the region library, private to UpdateRegion.cpp

namespace rfb {

class UpdateRegion {
 public:
  // Box coordinates are 16-bit; rectangles entering a region are clipped to this range.
  static constexpr std::int32_t kMinCoord = -32768;
  static constexpr std::int32_t kMaxCoord = 32767;

  UpdateRegion();
  explicit UpdateRegion(const UpdateRect& r);
  UpdateRegion(const UpdateRegion& other);
  UpdateRegion& operator=(const UpdateRegion& other);
  UpdateRegion& operator=(UpdateRegion&& other) noexcept;  // swaps: both keep a region
  ~UpdateRegion();

  // Empties the region; a non-empty rectangle (after clipping to the 16-bit range) becomes its one box.
  void Reset(const UpdateRect& r);
  void Clear();
  void Assign(const UpdateRegion& other);
  void swap(UpdateRegion& other) noexcept { region_.swap(other.region_); }

  bool IsEmpty() const;
  int NumRects() const;
  UpdateRect GetBoundingRect() const;  // (0, 0, 0, 0) when empty

  // Moves every box by the offset; parts that leave the 16-bit range are dropped.
  void Translate(const UpdateOffset& offset);

  UpdateRegion Union(const UpdateRegion& other) const;
  UpdateRegion Intersect(const UpdateRegion& other) const;
  UpdateRegion Subtract(const UpdateRegion& other) const;

  // Appends the boxes: bands top to bottom (or bottom to top), boxes in a band left to right
  // (or right to left). Returns whether the list is non-empty afterwards.
  bool GetRects(UpdateRectList& list, bool left_to_right, bool top_down) const;

 private:
  struct Deleter {
    void operator()(_XRegion* r) const;
  };
  std::unique_ptr<_XRegion, Deleter> region_;  // never null
};

}  // namespace rfb
