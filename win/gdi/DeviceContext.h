// A device context: where drawing goes. A memory DC draws into the bitmap selected into it; a
// surface DC draws straight onto a bitmap owned elsewhere (a window's client area); a screen DC
// reads the current screen over an area of it (the whole screen or one monitor).
#pragma once

#include <memory>

#include "win/gdi/Bitmap.h"
#include "win/gdi/GdiTable.h"
#include "win/gdi/Palette.h"

namespace win {

class DeviceContext : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::DeviceContext;
  enum class Type { Memory, Surface, Screen };

  DeviceContext(Type type, std::shared_ptr<Bitmap> target)
      : GdiObject(kKind), type_(type), target_(std::move(target)) {}

  Type GetType() const { return type_; }
  // The bitmap drawing goes to: the selected one of a memory DC, the surface of a surface DC
  // (null when the window has none: drawing then does nothing). Guarded by the table's lock.
  const std::shared_ptr<Bitmap>& Target() const { return target_; }
  void SetTarget(std::shared_ptr<Bitmap> target) { target_ = std::move(target); }

  // Screen DCs: the screen area they cover (origin and size; a size of 0 follows the screen's),
  // and the viewport origin added to logical coordinates. Guarded by the table's lock.
  RECT screenArea;
  bool wholeScreen = true;
  bool fromGetDC = false;
  POINT viewportOrigin;
  // The palette of SelectPalette.
  std::shared_ptr<Palette> palette;
  // Drawing state (DcAttributes.h); a null pen, brush or font is the stock black pen, white brush
  // and default GUI font. Guarded by the table's lock.
  std::shared_ptr<GdiObject> pen;
  std::shared_ptr<GdiObject> brush;
  std::shared_ptr<GdiObject> font;
  COLORREF textColour = 0;
  COLORREF bkColour = 0xFFFFFF;
  int bkMode = 2;  // OPAQUE
  int stretchMode = 1;  // BLACKONWHITE
  POINT position;
  // The window whose surface a window DC draws on (null otherwise): releasing it tells the presenter.
  void* window = nullptr;

 private:
  Type type_;
  std::shared_ptr<Bitmap> target_;
};

}  // namespace win
