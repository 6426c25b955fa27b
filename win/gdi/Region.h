// A region: a set of pixels held as non-overlapping boxes (right and bottom edges exclusive).
#pragma once

#include <vector>

#include "win/gdi/GdiTable.h"

namespace win {

class Region : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::Region;
  struct Box {
    int left, top, right, bottom;
  };

  explicit Region(std::vector<Box> boxes) : GdiObject(kKind), boxes_(std::move(boxes)) {}

  // Guarded by the table's lock.
  const std::vector<Box>& Boxes() const { return boxes_; }
  void SetBoxes(std::vector<Box> boxes) { boxes_ = std::move(boxes); }
  bool Contains(int x, int y) const;

 private:
  std::vector<Box> boxes_;
};

}  // namespace win
