// The drawing-table object behind a cursor handle: an image, shared (the screen's and the system
// arrow, never destroyed) or owned by its creator.
#pragma once

#include "win/display/ScreenTypes.h"
#include "win/gdi/GdiTable.h"

namespace win {

class CursorObject : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::Cursor;
  CursorObject(CursorImage image, bool shared, UINT systemId = 0)
      : GdiObject(kKind), image_(std::move(image)), shared_(shared), systemId_(systemId) {}

  const CursorImage& Image() const { return image_; }
  bool Shared() const { return shared_; }
  UINT SystemId() const { return systemId_; }  // IDC_ number of LoadCursor's, else 0

 private:
  CursorImage image_;
  bool shared_;
  UINT systemId_;
};

}  // namespace win
