// Fonts as the programs ask for them: a face, a height, a weight and styles. Faces the machine
// lacks fall back to the DejaVu families, so measurements are the same everywhere.
#pragma once

#include <string>

#include "win/gdi/DrawTypes.h"
#include "win/gdi/GdiTable.h"

namespace win {

class Font : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::Font;
  explicit Font(const LOGFONT& logical) : GdiObject(kKind), logical_(logical) {}
  const LOGFONT& Logical() const { return logical_; }
  // The family that draws it ("DejaVu Sans", "DejaVu Sans Mono", "DejaVu Serif" for the platform's
  // usual faces; other names as given).
  std::string Family() const;
  // The character (em) height in pixels; a positive lfHeight (a cell height) is converted by the
  // text code, which knows the face's ascent and descent. 0 gives the dialog font's 11 pixels.
  int PixelSize() const;

 private:
  LOGFONT logical_;
};

HFONT CreateFontIndirect(const LOGFONT& logical);
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                 DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                 DWORD quality, DWORD pitchAndFamily, const char* face);
int GetObject(HFONT font, LOGFONT& out);

}  // namespace win
