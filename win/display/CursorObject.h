// The drawing-table object behind a cursor handle: an image, shared (the screen's and the system
// arrow, never destroyed) or owned by its creator.
#pragma once

#include "win/display/ScreenTypes.h"
#include "win/gdi/GdiTable.h"

namespace win {

class CursorObject : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::Cursor;
  CursorObject(CursorImage image, bool shared) : GdiObject(kKind), image_(std::move(image)), shared_(shared) {}

  const CursorImage& Image() const { return image_; }
  bool Shared() const { return shared_; }

 private:
  CursorImage image_;
  bool shared_;
};

}  // namespace win
