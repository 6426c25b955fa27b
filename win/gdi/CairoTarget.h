// Internal to the drawing code: a snapshot of a DC's drawing state, and a cairo context over the
// pixels of the bitmap it draws on (straight on 32-bit memory, else through a converted copy).
#pragma once

#include <cairo.h>

#include <memory>
#include <vector>

#include "win/gdi/Bitmap.h"
#include "win/gdi/DrawTypes.h"
#include "win/gdi/Font.h"
#include "win/gdi/PenBrush.h"

namespace win {

struct DcSnapshot {
  std::shared_ptr<Bitmap> target;  // null when the DC has no pixel memory
  std::shared_ptr<Pen> pen;
  std::shared_ptr<Brush> brush;
  std::shared_ptr<Font> font;
  COLORREF textColour = 0;
  COLORREF bkColour = 0;
  int bkMode = OPAQUE;
  POINT position;
};

// False for a dead DC. Stock objects stand in for what was never selected.
bool Snapshot(HDC hdc, DcSnapshot& out);
// Moves the DC's current position.
void SetPosition(HDC hdc, POINT position);

void SetSource(cairo_t* cr, COLORREF colour);

class CairoTarget {
 public:
  // Picture coordinates (top row 0) whatever the bitmap's row order.
  explicit CairoTarget(const std::shared_ptr<Bitmap>& bitmap);
  // Writes a converted copy's changed pixels back.
  ~CairoTarget();
  CairoTarget(const CairoTarget&) = delete;
  CairoTarget& operator=(const CairoTarget&) = delete;

  bool Valid() const { return cr_ != nullptr; }
  cairo_t* Context() const { return cr_; }

 private:
  std::shared_ptr<Bitmap> bitmap_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::vector<std::uint32_t> copy_;      // the converted picture, when not drawing straight
  std::vector<std::uint32_t> original_;  // what it held before
};

}  // namespace win
