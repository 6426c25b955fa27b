// A logical palette: up to 256 colour entries.
#pragma once

#include <vector>

#include "win/gdi/GdiTable.h"

namespace win {

class Palette : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::Palette;

  explicit Palette(std::vector<PALETTEENTRY> entries) : GdiObject(kKind), entries_(std::move(entries)) {}

  const std::vector<PALETTEENTRY>& Entries() const { return entries_; }

 private:
  std::vector<PALETTEENTRY> entries_;
};

}  // namespace win
