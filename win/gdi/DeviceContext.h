// A device context: where drawing goes. A memory DC draws into the bitmap selected into it; a
// surface DC draws straight onto a bitmap owned elsewhere (a window's client area, the screen).
#pragma once

#include <memory>

#include "win/gdi/Bitmap.h"
#include "win/gdi/GdiTable.h"

namespace win {

class DeviceContext : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::DeviceContext;
  enum class Type { Memory, Surface };

  DeviceContext(Type type, std::shared_ptr<Bitmap> target)
      : GdiObject(kKind), type_(type), target_(std::move(target)) {}

  Type GetType() const { return type_; }
  // The bitmap drawing goes to: the selected one of a memory DC, the surface of a surface DC
  // (null when the window has none: drawing then does nothing). Guarded by the table's lock.
  const std::shared_ptr<Bitmap>& Target() const { return target_; }
  void SetTarget(std::shared_ptr<Bitmap> target) { target_ = std::move(target); }

 private:
  Type type_;
  std::shared_ptr<Bitmap> target_;
};

}  // namespace win
